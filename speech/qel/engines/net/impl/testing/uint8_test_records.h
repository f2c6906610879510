// Test support for the uint8 layers: seeded random weights, biases and
// inputs, uint8 DNN records with and without an auxiliary input, and a
// double-precision reference of the affine map on dequantized weights.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_TESTING_UINT8_TEST_RECORDS_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_TESTING_UINT8_TEST_RECORDS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "testing/lcg.h"
#include "speech/qel/engines/net/dnn_with_aux_input_layer_config.h"
#include "speech/qel/engines/net/impl/testing/dnn_test_records.h"

namespace qel_testing {

std::vector<float> RandomFloats(size_t n, float lo, float hi, osvi_testing::Lcg& lcg);
Bytes RandomBytes(size_t n, osvi_testing::Lcg& lcg);

// A uint8 layer of one input connection (id 0) with random weights over
// [-0.7, 0.9] and random biases in [-0.5, 0.5].
DnnRecordRecipe RandomUint8Recipe(int32_t n_inputs, int32_t n_outputs, int32_t layout,
                              int32_t activation, osvi_testing::Lcg& lcg);

std::vector<float> Dequantized(const Bytes& bytes, float min, float max);

// The bytes quantized with their own range (min and max of `values`) and
// dequantized again: what a uint8 layer computes with for an input whose
// entries are all active.
std::vector<float> ThroughQuantization(const std::vector<float>& values);

// A uint8 auxiliary-input record: `base` (of uint8 storage) and an
// auxiliary matrix of the logical bytes `aux.bytes` (n_auxiliary x
// n_outputs) over its range; fields as given.
struct Uint8AuxRecordRecipe {
  DnnRecordRecipe base;
  uint16_t version = 2;
  int32_t n_outputs = 0;
  int32_t n_auxiliary = 0;
  int32_t weight_type = 1;
  bool has_matrix = true;
  int32_t storage_type = 1;
  DnnWeights aux;
};
std::unique_ptr<qel::DnnWithAuxInputLayerConfig> ReadUint8AuxRecord(const Uint8AuxRecordRecipe& recipe);

// out[b x n_outputs + j] = biases[j] + sum over k of x[b x inner + k] x
// w(k, j), in double, for `batch` rows of x; `weights` are the dequantized
// logical values (k x n_outputs + j). With `biases` null no bias is added.
std::vector<double> AffineReference(const std::vector<float>& x, int32_t batch, int32_t inner,
                                    const std::vector<float>& weights, const float* biases,
                                    int32_t n_outputs);

}  // namespace qel_testing

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_TESTING_UINT8_TEST_RECORDS_H_
