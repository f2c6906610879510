// Test support for the recurrent and convolution layers: their records
// written with the record builders and read back, seeded random records,
// and double-precision references of what the layers compute.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_TESTING_RECURRENT_CONVOLUTION_TEST_RECORDS_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_TESTING_RECURRENT_CONVOLUTION_TEST_RECORDS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/android_log_capture.h"

#include "testing/lcg.h"
#include "speech/qel/engines/net/convolution_layer_config.h"
#include "speech/qel/engines/net/impl/layer.h"
#include "speech/qel/engines/net/recurrent_layer_config.h"
#include "speech/qel/engines/net/testing/engine_record_builders.h"

namespace qel_testing {

// The records read from the written bytes; the test fails (and null comes
// back) when they cannot be read.
std::unique_ptr<qel::RecurrentLayerConfig> ReadRecurrentRecord(const RecurrentRecipe& recipe);
std::unique_ptr<qel::ConvolutionLayerConfig> ReadConvolutionRecord(const ConvolutionRecipe& recipe);

// The logical values of a stored matrix (float values, or uint8 bytes
// dequantized with their range), element (k, j) of a rows x cols matrix at
// k x cols + j whatever its layout.
std::vector<float> LogicalValues(const MatrixRecipe& matrix, int32_t rows, int32_t cols);

// Random weights of a rows x cols matrix of order 1 / `depth`, as stored
// with `layout` (uint8: random bytes over a range of that order).
MatrixRecipe RandomWeightMatrix(bool uint8, int32_t rows, int32_t cols, int32_t layout,
                              int32_t depth, osvi_testing::Lcg& lcg);

// A version-2 recurrent record with one input connection per id of
// `input_ids`, random weights of order 1 / depth (uint8: random bytes over
// a range of that order), random biases in [-0.5, 0.5].
struct RandomRecurrentShape {
  int32_t n_inputs;
  int32_t n_outputs;
  int32_t activation;
  bool uint8;
  int32_t layout;            // of the input weight matrices
  int32_t recurrent_layout;  // of the recurrent matrix
  std::vector<int16_t> input_ids = {0};
};
RecurrentRecipe RandomRecurrentRecipe(const RandomRecurrentShape& shape, osvi_testing::Lcg& lcg);

// A convolution record of one or more input connections with random
// filters (uint8: random bytes over a range) and biases in [-0.5, 0.5];
// n_outputs follows from the shape.
struct RandomConvolutionShape {
  int32_t n_inputs;
  int32_t filter_dimension;
  int32_t n_filters;
  int32_t n_convolutions;
  int32_t pooling_dimension;
  bool uint8;
  int32_t layout;
  std::vector<int16_t> input_ids = {0};
};
ConvolutionRecipe RandomConvolutionRecipe(const RandomConvolutionShape& shape, osvi_testing::Lcg& lcg);

// One frame of a recurrent layer for `batch` entries in double:
// act(biases + sum over inputs of x W + h R), with `inputs` one block of
// batch x n_inputs per input connection of the record (in the record's
// order), `h` batch x n_outputs, weights taken as LogicalValues.
std::vector<double> RecurrentFrameReference(const RecurrentRecipe& recipe,
                                            const std::vector<std::vector<double>>& inputs,
                                            const std::vector<double>& h, int32_t batch);

// One frame of a convolution layer for `batch` entries in double, the
// formula of the layer's comment, `inputs` as above (summed first).
std::vector<double> ConvolutionFrameReference(const ConvolutionRecipe& recipe,
                                              const std::vector<std::vector<double>>& inputs,
                                              int32_t batch);

// The bit patterns of `values`, for comparisons that must be exact (a -0
// or a NaN compares otherwise with ==).
std::vector<uint32_t> BitsOf(const std::vector<float>& values);

// Keeps every report as {code, min, max, connection id}.
class RecordingHook : public qel::ComputeHook {
 public:
  void Report(int32_t code, const float range[2], int32_t connection_id) override;
  std::vector<std::vector<float>> reports;
};

// Expects exactly one entry, an error whose text ends with `message` (after
// the file and line).
void ExpectOneErrorEndingWith(const std::vector<base::CapturedLogEntry>& entries,
                              const std::string& message, const std::string& trace);

}  // namespace qel_testing

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_TESTING_RECURRENT_CONVOLUTION_TEST_RECORDS_H_
