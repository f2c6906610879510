// One step of a small network on one stacked input window.
#ifndef OSVI_NN_RUN_NEURAL_NET_H_
#define OSVI_NN_RUN_NEURAL_NET_H_

#include <cstdint>

#include "speech/osvi/nn/neural_net_data.h"
#include "speech/osvi/nn/neural_net_state.h"

namespace osvi {

// Output functions of a network.
enum : int32_t {
  kOutputFloatSoftmax = 0,
  kOutputFixedSoftmax = 1,
  kOutputClippedInt8 = 2,  // last-layer values / scale, clamped to int8
  kOutputFixedSigmoid = 3,
};

// Runs the network on `input` (NeuralNetInputBufferSize int16 values, the
// padding zero) and returns its num_outputs results (Q15 posteriors, or
// int8 values as uint16 bit patterns), valid until the next step or reset;
// null when a layer's delay held the step back. Allocates nothing.
const uint16_t* RunNeuralNet(const int16_t* input, const NeuralNetData* data,
                             NeuralNetState* state);

// An engine network's output times its scale, as an int32: 2^31 and above
// give INT32_MAX, below -2^31 INT32_MIN, NaN 0, others truncate.
int32_t SaturateEngineOutput(float value);

}  // namespace osvi

#endif  // OSVI_NN_RUN_NEURAL_NET_H_
