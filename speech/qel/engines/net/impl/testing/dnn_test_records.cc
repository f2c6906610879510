/*
 * Turns a test's logical weight matrices into a serialized DNN record and parses that record back
 * into a layer config. ReadDnnRecord converts the recipe with ToDnnRecipe, writes it through an
 * EngineRecordWriter and reads the bytes back from a stream. Both StoredAs overloads share one
 * transposition, so float and uint8 weights are laid out alike.
 */
#include "speech/qel/engines/net/impl/testing/dnn_test_records.h"

#include <gtest/gtest.h>

#include "speech/osvi/data/buffer_input_stream.h"
#include "speech/qel/engines/net/testing/engine_record_writer.h"

namespace qel_testing {

namespace {

template <typename T>
std::vector<T> Transposed(const std::vector<T>& values, int32_t rows, int32_t cols,
                          int32_t layout) {
  // A list that is not rows x cols (none, for instance) is written as given.
  if (layout != 1 || values.size() != static_cast<size_t>(rows) * cols) return values;
  // Element (k, j) moves from k * cols + j to j * rows + k: in a 2 x 3 matrix, element (0, 1) goes
  // from index 1 to index 2.
  std::vector<T> stored(values.size());
  for (int32_t k = 0; k < rows; ++k) {
    for (int32_t j = 0; j < cols; ++j) stored[j * rows + k] = values[k * cols + j];
  }
  return stored;
}

}  // namespace

std::vector<float> StoredAs(const std::vector<float>& values, int32_t rows, int32_t cols,
                            int32_t layout) {
  return Transposed(values, rows, cols, layout);
}

Bytes StoredAs(const Bytes& values, int32_t rows, int32_t cols, int32_t layout) {
  return Transposed(values, rows, cols, layout);
}

DnnRecipe ToDnnRecipe(const DnnRecordRecipe& recipe) {
  DnnRecipe d;
  d.version = recipe.version;
  d.n_inputs = recipe.n_inputs;
  d.n_outputs = recipe.n_outputs;
  d.activation = recipe.activation;
  d.weight_type = recipe.weight_type;
  d.biases = recipe.biases;
  for (const DnnWeights& w : recipe.weights) {
    const std::vector<float> stored = StoredAs(w.values, recipe.n_inputs, recipe.n_outputs, w.layout);
    d.input_connection_ids.push_back(w.connection_id);
    d.weight_dot_input_min.push_back(0.0f);
    d.weight_dot_input_max.push_back(0.0f);
    if (recipe.storage_type == qel::TYPE_UINT8 && !w.bytes.empty()) {
      d.weight_matrices.push_back(
          Uint8Matrix(StoredAs(w.bytes, recipe.n_inputs, recipe.n_outputs, w.layout), w.range_min,
                      w.range_max, w.layout));
    } else if (recipe.storage_type == qel::TYPE_UINT8) {
      // The count comes from `values`, so a uint8 recipe without bytes still needs them; equal
      // bytes need no transposing.
      d.weight_matrices.push_back(Uint8Matrix(Bytes(stored.size(), 7), 0.0f, 1.0f, w.layout));
    } else {
      d.weight_matrices.push_back(FloatMatrix(stored, w.layout));
    }
    // Versions up to 1 also fill the recipe's single weight list; each pass assigns it anew, so
    // the last matrix's weights stay.
    if (recipe.version <= 1 && recipe.storage_type == qel::TYPE_UINT8) {
      d.weights_uint8 = StoredAs(w.bytes, recipe.n_inputs, recipe.n_outputs, w.layout);
      d.weights_range_min = w.range_min;
      d.weights_range_max = w.range_max;
    } else if (recipe.version <= 1) {
      d.weights = stored;
    }
  }
  return d;
}

std::unique_ptr<qel::DnnLayerConfig> ReadDnnRecord(const DnnRecordRecipe& recipe) {
  EngineRecordWriter writer;
  WriteDnn(&writer, ToDnnRecipe(recipe));
  speech_data::BufferInputStream stream(writer.bytes().data(), writer.size());
  auto config = std::make_unique<qel::DnnLayerConfig>();
  // ADD_FAILURE lets the test run on, so a caller has to check for null before using the config.
  if (!config->Read(&stream)) {
    ADD_FAILURE() << "the DNN record cannot be read";
    return nullptr;
  }
  return config;
}

}  // namespace qel_testing
