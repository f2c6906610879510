/*
 * Produces random uint8 records and inputs, and the double-precision values to compare layers
 * against. The random data comes from a generator the caller owns and passes by reference, so the
 * order of the calls fixes the values as much as the seed does. References are built on numbers
 * that went through qel's own quantization routines, so they already include that rounding. The
 * auxiliary-input recipe is written to bytes and read back through the config's reader.
 */
#include "speech/qel/engines/net/impl/testing/uint8_test_records.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "speech/osvi/data/buffer_input_stream.h"
#include "speech/qel/engines/net/testing/engine_record_writer.h"
#include "speech/qel/utils/quantization_utils.h"

namespace qel_testing {

// Values lie on a grid of 2^20 steps starting at `lo`. Over [-0.5, 0.5] a draw of 524288 gives
// -0.5 + 0.5 = 0.
std::vector<float> RandomFloats(size_t n, float lo, float hi, osvi_testing::Lcg& lcg) {
  std::vector<float> v(n);
  for (float& x : v) x = lo + (hi - lo) * static_cast<float>(lcg.Below(1 << 20)) / (1 << 20);
  return v;
}

Bytes RandomBytes(size_t n, osvi_testing::Lcg& lcg) {
  Bytes v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(lcg.Below(256));
  return v;
}

DnnRecordRecipe RandomUint8Recipe(int32_t n_inputs, int32_t n_outputs, int32_t layout,
                              int32_t activation, osvi_testing::Lcg& lcg) {
  DnnRecordRecipe recipe;
  recipe.n_inputs = n_inputs;
  recipe.n_outputs = n_outputs;
  recipe.activation = activation;
  recipe.weight_type = qel::TYPE_UINT8;
  recipe.storage_type = qel::TYPE_UINT8;
  // Biases are drawn before the weight bytes; swapping the two would change the record a given
  // seed yields.
  recipe.biases = RandomFloats(n_outputs, -0.5f, 0.5f, lcg);
  DnnWeights w{0, {}, layout};
  w.bytes = RandomBytes(size_t(n_inputs) * n_outputs, lcg);
  w.range_min = -0.7f;
  w.range_max = 0.9f;
  recipe.weights = {w};
  return recipe;
}

std::vector<float> Dequantized(const Bytes& bytes, float min, float max) {
  std::vector<float> v(bytes.size());
  qel::DequantizeFromUint8(bytes.data(), static_cast<int>(bytes.size()), min, max, v.data());
  return v;
}

std::vector<float> ThroughQuantization(const std::vector<float>& values) {
  // With no values, minmax_element returns end iterators, which must not be dereferenced below.
  if (values.empty()) return values;
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  Bytes q(values.size());
  qel::QuantizeToUint8(values.data(), static_cast<int>(values.size()), q.data(), *lo, *hi);
  return Dequantized(q, *lo, *hi);
}

std::unique_ptr<qel::DnnWithAuxInputLayerConfig> ReadUint8AuxRecord(const Uint8AuxRecordRecipe& recipe) {
  DnnWithAuxRecipe d;
  d.base_dnn = ToDnnRecipe(recipe.base);
  d.version = recipe.version;
  d.n_outputs = recipe.n_outputs;
  d.n_auxiliary = recipe.n_auxiliary;
  d.weight_type = recipe.weight_type;
  if (recipe.has_matrix) {
    const int32_t layout = recipe.aux.layout;
    // The storage type picks the source: `aux.bytes` for uint8, `aux.values` otherwise. It is
    // independent of `weight_type`, so a record can declare one type and store another.
    d.auxiliary_weight_matrix =
        recipe.storage_type == qel::TYPE_UINT8
            ? Uint8Matrix(StoredAs(recipe.aux.bytes, recipe.n_auxiliary, recipe.n_outputs, layout),
                          recipe.aux.range_min, recipe.aux.range_max, layout)
            : FloatMatrix(StoredAs(recipe.aux.values, recipe.n_auxiliary, recipe.n_outputs, layout),
                          layout);
  }
  EngineRecordWriter writer;
  WriteDnnWithAux(&writer, d);
  // The stream is given a pointer into the writer's bytes, so `writer` has to stay in scope until
  // Read returns.
  speech_data::BufferInputStream stream(writer.bytes().data(), writer.size());
  auto config = std::make_unique<qel::DnnWithAuxInputLayerConfig>();
  if (!config->Read(&stream)) {
    // ADD_FAILURE does not stop the test, so callers still have to handle the null.
    ADD_FAILURE() << "the auxiliary-input record cannot be read";
    return nullptr;
  }
  return config;
}

std::vector<double> AffineReference(const std::vector<float>& x, int32_t batch, int32_t inner,
                                    const std::vector<float>& weights, const float* biases,
                                    int32_t n_outputs) {
  std::vector<double> out;
  for (int32_t b = 0; b < batch; ++b) {
    for (int32_t j = 0; j < n_outputs; ++j) {
      double sum = biases != nullptr ? biases[j] : 0.0;
      for (int32_t k = 0; k < inner; ++k) {
        // Both factors are floats widened to double, so each product is exact and only the
        // summation rounds.
        sum += double{weights[k * n_outputs + j]} * x[b * inner + k];
      }
      out.push_back(sum);
    }
  }
  return out;
}

}  // namespace qel_testing
