/*
 * Draws random recurrent and convolution recipes, reads their records back as configs, and
 * computes the expected output of a single frame in double precision. The references work from the
 * recipe itself: stored matrices are first dequantized and brought into row order, so one plain
 * loop serves both weight types and both layouts. Nothing is kept between frames, so a test of
 * several recurrent frames passes each result back in as the next `h`. The remaining helpers
 * compare exact bits and check reported ranges and log entries.
 */
#include "speech/qel/engines/net/impl/testing/recurrent_convolution_test_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "speech/osvi/data/buffer_input_stream.h"
#include "speech/qel/engines/net/impl/testing/uint8_test_records.h"
#include "speech/qel/engines/net/storage_type.h"
#include "speech/qel/engines/net/testing/engine_record_writer.h"

namespace qel_testing {
namespace {

// `write` picks the record kind and must match Config. A failed read is recorded as a test failure
// without ending the test, so callers must check for null.
template <class Config, class Recipe>
std::unique_ptr<Config> ReadRecord(const Recipe& recipe,
                                   void (*write)(EngineRecordWriter*, const Recipe&),
                                   const char* kind) {
  EngineRecordWriter writer;
  write(&writer, recipe);
  speech_data::BufferInputStream stream(writer.bytes().data(), writer.size());
  auto config = std::make_unique<Config>();
  if (!config->Read(&stream)) {
    ADD_FAILURE() << "the " << kind << " record cannot be read";
    return nullptr;
  }
  return config;
}


// x (batch x inner) times the logical weights (inner x n_outputs), added
// to out (batch x n_outputs).
void AddProduct(const std::vector<double>& x, const std::vector<float>& w, int32_t batch,
                int32_t inner, int32_t n_outputs, std::vector<double>* out) {
  for (int32_t b = 0; b < batch; ++b) {
    for (int32_t j = 0; j < n_outputs; ++j) {
      double sum = 0.0;
      for (int32_t k = 0; k < inner; ++k) sum += x[b * inner + k] * double{w[k * n_outputs + j]};
      (*out)[b * n_outputs + j] += sum;
    }
  }
}

}  // namespace

// Dividing by `depth` bounds the result: with inputs within 1, a float matrix adds at most 1.5 to
// an output. `depth` need not equal `rows`; a larger one just gives smaller weights. The values
// are random in stored order, so `layout` only says how they are to be read.
MatrixRecipe RandomWeightMatrix(bool uint8, int32_t rows, int32_t cols, int32_t layout,
                              int32_t depth, osvi_testing::Lcg& lcg) {
  const size_t count = static_cast<size_t>(rows) * cols;
  const float bound = 1.5f / static_cast<float>(std::max(depth, 1));
  if (uint8) {
    // Each end is 0.5, 1, 1.5 or 2 times the bound, drawn separately, so the range is often
    // lopsided but has zero inside. At depth 10 the bound is 0.15 and `lo` lies between -0.3 and
    // -0.075.
    const float lo = -bound * static_cast<float>(1 + lcg.Below(4)) / 2.0f;
    const float hi = bound * static_cast<float>(1 + lcg.Below(4)) / 2.0f;
    return Uint8Matrix(RandomBytes(count, lcg), lo, hi, layout);
  }
  return FloatMatrix(RandomFloats(count, -bound, bound, lcg), layout);
}

std::unique_ptr<qel::RecurrentLayerConfig> ReadRecurrentRecord(const RecurrentRecipe& recipe) {
  return ReadRecord<qel::RecurrentLayerConfig>(recipe, &WriteRecurrent, "recurrent");
}

std::unique_ptr<qel::ConvolutionLayerConfig> ReadConvolutionRecord(const ConvolutionRecipe& recipe) {
  return ReadRecord<qel::ConvolutionLayerConfig>(recipe, &WriteConvolution, "convolution");
}

std::vector<float> LogicalValues(const MatrixRecipe& matrix, int32_t rows, int32_t cols) {
  const size_t count = static_cast<size_t>(rows) * cols;
  std::vector<float> stored(count);
  if (matrix.storage_type == qel::TYPE_UINT8) {
    stored = Dequantized(matrix.values, matrix.range_min, matrix.range_max);
  } else {
    // The float values are held as bytes. The smaller size guards against reading past a short
    // matrix, whose missing elements stay 0.
    std::memcpy(stored.data(), matrix.values.data(),
                std::min(matrix.values.size(), count * sizeof(float)));
  }
  // Layout 1 stores column after column, so it is transposed. In a 2 x 3 matrix the logical
  // element (0, 1) is stored at 1 x 2 + 0 = 2.
  if (matrix.layout != 1) return stored;
  std::vector<float> logical(count);
  for (int32_t k = 0; k < rows; ++k) {
    for (int32_t j = 0; j < cols; ++j) logical[k * cols + j] = stored[j * rows + k];
  }
  return logical;
}

RecurrentRecipe RandomRecurrentRecipe(const RandomRecurrentShape& shape, osvi_testing::Lcg& lcg) {
  RecurrentRecipe r;
  r.n_inputs = shape.n_inputs;
  r.n_outputs = shape.n_outputs;
  r.activation = shape.activation;
  r.weight_type = shape.uint8 ? qel::TYPE_UINT8 : qel::TYPE_FLOAT;
  r.biases = RandomFloats(shape.n_outputs, -0.5f, 0.5f, lcg);
  for (int16_t id : shape.input_ids) {
    // The id, both range ends and the matrix are appended together, so index i means the same
    // connection in all four lists.
    r.input_connection_ids.push_back(id);
    r.weight_dot_input_min.push_back(0.0f);
    r.weight_dot_input_max.push_back(0.0f);
    r.weight_matrices.push_back(
        RandomWeightMatrix(shape.uint8, shape.n_inputs, shape.n_outputs, shape.layout,
                           shape.n_inputs, lcg));
  }
  // The recurrent weights a little smaller, so that the outputs stay of
  // order 1 over many frames.
  r.recurrent_weight_matrix = RandomWeightMatrix(shape.uint8, shape.n_outputs, shape.n_outputs,
                                                 shape.recurrent_layout, 2 * shape.n_outputs, lcg);
  return r;
}

ConvolutionRecipe RandomConvolutionRecipe(const RandomConvolutionShape& shape,
                                      osvi_testing::Lcg& lcg) {
  ConvolutionRecipe c;
  c.n_inputs = shape.n_inputs;
  c.filter_dimension = shape.filter_dimension;
  c.n_filters = shape.n_filters;
  c.n_convolutions = shape.n_convolutions;
  c.pooling_dimension = shape.pooling_dimension;
  // The division comes first and drops an incomplete pooling group: 7 convolutions pooled by 2
  // with 5 filters give 3 x 5 = 15 outputs, where multiplying first would give 17.
  c.n_outputs = shape.n_convolutions / std::max(shape.pooling_dimension, 1) * shape.n_filters;
  c.weight_type = shape.uint8 ? qel::TYPE_UINT8 : qel::TYPE_FLOAT;
  c.biases = RandomFloats(shape.n_filters, -0.5f, 0.5f, lcg);
  c.input_connection_ids = shape.input_ids;
  c.filter_matrix =
      RandomWeightMatrix(shape.uint8, shape.filter_dimension, shape.n_filters, shape.layout,
                         shape.filter_dimension, lcg);
  return c;
}

// `h` holds the outputs of the frame before, batch rows of n_outputs values. Sums start at the
// biases, and AddProduct then adds each connection and the recurrent part on top.
std::vector<double> RecurrentFrameReference(const RecurrentRecipe& recipe,
                                            const std::vector<std::vector<double>>& inputs,
                                            const std::vector<double>& h, int32_t batch) {
  const int32_t n_out = recipe.n_outputs;
  std::vector<double> out(static_cast<size_t>(batch) * n_out);
  for (int32_t b = 0; b < batch; ++b) {
    for (int32_t j = 0; j < n_out; ++j) out[b * n_out + j] = recipe.biases[j];
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    AddProduct(inputs[i], LogicalValues(recipe.weight_matrices[i], recipe.n_inputs, n_out), batch,
               recipe.n_inputs, n_out, &out);
  }
  AddProduct(h, LogicalValues(*recipe.recurrent_weight_matrix, n_out, n_out), batch, n_out, n_out,
             &out);
  // Activation 1 cuts negative sums to 0; with any other value the sums are returned as they are.
  if (recipe.activation == 1) {
    for (double& y : out) y = std::max(y, 0.0);
  }
  return out;
}

std::vector<double> ConvolutionFrameReference(const ConvolutionRecipe& recipe,
                                              const std::vector<std::vector<double>>& inputs,
                                              int32_t batch) {
  const int32_t n_in = recipe.n_inputs, fd = recipe.filter_dimension, nf = recipe.n_filters;
  // Needs a pooling_dimension of at least 1. Convolutions beyond the last full group are not
  // computed.
  const int32_t pool = recipe.pooling_dimension, groups = recipe.n_convolutions / pool;
  const std::vector<float> f = LogicalValues(*recipe.filter_matrix, fd, nf);
  std::vector<double> out;
  for (int32_t b = 0; b < batch; ++b) {
    // Connections are added together before filtering, since they share one filter matrix.
    std::vector<double> summed(n_in, 0.0);
    for (const std::vector<double>& x : inputs) {
      for (int32_t k = 0; k < n_in; ++k) summed[k] += x[b * n_in + k];
    }
    for (int32_t p = 0; p < groups; ++p) {
      for (int32_t g = 0; g < nf; ++g) {
        // Starting at 0 rather than at the first response makes the maximum also cut off
        // negatives: responses of -2 and -1 give 0.
        double best = 0.0;
        for (int32_t j = 0; j < pool; ++j) {
          double response = recipe.biases[g];
          for (int32_t k = 0; k < fd; ++k) {
            // The filter moves one input per convolution, and groups don't overlap: with pooling
            // by 2, group 1 covers the positions starting at inputs 2 and 3. The inputs must reach
            // to the last position plus filter_dimension - 1.
            response += summed[p * pool + j + k] * double{f[k * nf + g]};
          }
          best = std::max(best, response);
        }
        out.push_back(best);
      }
    }
  }
  return out;
}

std::vector<uint32_t> BitsOf(const std::vector<float>& values) {
  std::vector<uint32_t> bits(values.size());
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!values.empty()) std::memcpy(bits.data(), values.data(), values.size() * sizeof(float));
  return bits;
}

void RecordingHook::Report(int32_t code, const float range[2], int32_t connection_id) {
  // Code and id become floats so that a whole report fits one row of four values; integers up to
  // 2^24 survive this exactly.
  reports.push_back(
      {static_cast<float>(code), range[0], range[1], static_cast<float>(connection_id)});
}

void ExpectOneErrorEndingWith(const std::vector<base::CapturedLogEntry>& entries,
                              const std::string& message, const std::string& trace) {
  // On a mismatch ASSERT_EQ returns from this helper, so entries[0] is not read from an empty
  // list. The calling test goes on.
  ASSERT_EQ(entries.size(), 1u) << trace;
  EXPECT_EQ(entries[0].priority, 6) << trace;
  // The leading space makes the message start at a word boundary, after whatever prefix the log
  // line has.
  const std::string ending = " " + message + "\n";
  const std::string& text = entries[0].text;
  // The sizes are compared first because the subtraction would wrap for a text shorter than the
  // ending.
  EXPECT_TRUE(text.size() >= ending.size() &&
              text.compare(text.size() - ending.size(), ending.size(), ending) == 0)
      << trace << ": " << text;
}

}  // namespace qel_testing
