// Test support: engine networks written with the record builders and read
// back into configurations, and runners built from them.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_TESTING_NETWORK_TEST_UTIL_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_TESTING_NETWORK_TEST_UTIL_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/osvi/data/testing/byte_sweep.h"
#include "speech/qel/engines/net/neural_network_config.h"
#include "speech/qel/engines/net/testing/engine_record_builders.h"

namespace qel_testing {

// The configuration read from `bytes` (not updated); null, with a test
// failure, when they cannot be read.
std::unique_ptr<qel::NeuralNetworkConfig> ReadNetwork(const Bytes& bytes);
std::unique_ptr<qel::NeuralNetworkConfig> ReadNetwork(const NetworkRecipe& recipe);

// Ten computations of a runner built from `config` for `batch` entries and
// `frames` frames over `threads` threads, state carried over: each gives
// every entry seeded inputs in [-2, 2), except entry 1 in every third round
// (inactive). The outputs of every entry of every round, in order.
std::vector<float> ComputeTenRounds(const qel::NeuralNetworkConfig& config, int32_t threads,
                                    int32_t batch, int32_t frames);

// Loads `bytes` with the model loader, initialises a runner of two entries
// and two frames and computes once: the outcome of a byte sweep's attempt.
osvi_testing::SweepOutcome LoadInitAndComputeOnce(const Bytes& bytes);

// A chain of float DNN layers 0 .. n-1 of `widths[i]` inputs and
// `widths[i + 1]` outputs (layer i reads connection i), with weights and
// biases that make every product exact in float.
NetworkRecipe DnnChain(const std::vector<int32_t>& widths, int32_t activation = 0);

}  // namespace qel_testing

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_TESTING_NETWORK_TEST_UTIL_H_
