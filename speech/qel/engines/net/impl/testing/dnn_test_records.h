// Test support: DNN layer records written with the engine's record writer
// and read back, as a model loader would.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_TESTING_DNN_TEST_RECORDS_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_TESTING_DNN_TEST_RECORDS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/qel/engines/net/dnn_layer_config.h"
#include "speech/qel/engines/net/storage_type.h"
#include "speech/qel/engines/net/testing/engine_record_builders.h"

namespace qel_testing {

// One weight matrix: the logical n_inputs x n_outputs values, element (k, j)
// at k * n_outputs + j; stored transposed when `layout` is 1.
struct DnnWeights {
  int16_t connection_id;
  std::vector<float> values;
  int32_t layout = 0;
  // With uint8 storage: the logical bytes (as `values`) and their range;
  // when empty, bytes of 7 over [0, 1].
  Bytes bytes = {};
  float range_min = 0.0f;
  float range_max = 1.0f;
};

struct DnnRecordRecipe {
  int32_t n_inputs = 2;
  int32_t n_outputs = 1;
  int32_t activation = qel::LINEAR;
  uint16_t version = 2;
  int32_t weight_type = qel::TYPE_FLOAT;
  // The matrices' storage type; TYPE_UINT8 writes one byte per element.
  int32_t storage_type = qel::TYPE_FLOAT;
  std::vector<float> biases;
  std::vector<DnnWeights> weights;
};

// Values of a logical rows x cols matrix as stored with `layout`.
std::vector<float> StoredAs(const std::vector<float>& values, int32_t rows, int32_t cols,
                            int32_t layout);
Bytes StoredAs(const Bytes& values, int32_t rows, int32_t cols, int32_t layout);

// The record builder's form of `recipe`.
DnnRecipe ToDnnRecipe(const DnnRecordRecipe& recipe);

// The record read from the written bytes; the test fails (and null comes
// back) when it cannot be read.
std::unique_ptr<qel::DnnLayerConfig> ReadDnnRecord(const DnnRecordRecipe& recipe);

}  // namespace qel_testing

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_TESTING_DNN_TEST_RECORDS_H_
