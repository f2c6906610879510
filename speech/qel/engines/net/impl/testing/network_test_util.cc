/*
 * Turns network recipes or raw bytes into configs and runs them on inputs that are the same on
 * every call. Since the inputs don't depend on the thread count, outputs of two runs with equal
 * batch and frames can be compared value by value. Reading for a test records a failure, whereas
 * the byte sweep's attempt reports a refusal as an ordinary outcome.
 */
#include "speech/qel/engines/net/impl/testing/network_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "speech/osvi/data/buffer_input_stream.h"
#include "testing/lcg.h"
#include "speech/qel/engines/net/impl/neural_network_inference.h"
#include "speech/qel/engines/net/network_config_loader.h"

namespace qel_testing {

std::unique_ptr<qel::NeuralNetworkConfig> ReadNetwork(const Bytes& bytes) {
  speech_data::BufferInputStream stream(bytes.data(), bytes.size());
  auto config = std::make_unique<qel::NeuralNetworkConfig>();
  if (!config->Read(&stream)) {
    ADD_FAILURE() << "the network cannot be read";
    return nullptr;
  }
  return config;
}

std::vector<float> ComputeTenRounds(const qel::NeuralNetworkConfig& config, int32_t threads,
                                    int32_t batch, int32_t frames) {
  qel::NeuralNetworkInference net(batch, threads, frames);
  EXPECT_TRUE(net.Init(config));
  osvi_testing::Lcg lcg(5);
  const int32_t n_inputs = net.n_inputs(), n_outputs = net.n_outputs();
  std::vector<float> outputs;
  for (int round = 0; round < 10; ++round) {
    net.ClearBatches();
    for (int32_t b = 0; b < batch; ++b) {
      // Entry 1 sits out rounds 1, 4 and 7 and draws no numbers then, so the entries after it get
      // the next values of the sequence.
      if (round % 3 == 1 && b == 1) continue;
      float* input = net.GetInputBuffer(b);
      for (int32_t i = 0; i < frames * n_inputs; ++i) {
        // The largest draw, 2^20 - 1, gives just under 2, and a draw of 2^19 gives 0.
        input[i] = -2.0f + 4.0f * static_cast<float>(lcg.Below(1 << 20)) / (1 << 20);
      }
    }
    EXPECT_TRUE(net.Compute(0));
    // Entries that sat out are appended too, so the result always has 10 x batch x frames x
    // n_outputs values.
    for (int32_t b = 0; b < batch; ++b) {
      const float* output = net.GetOutput(b);
      outputs.insert(outputs.end(), output, output + frames * n_outputs);
    }
  }
  return outputs;
}

osvi_testing::SweepOutcome LoadInitAndComputeOnce(const Bytes& bytes) {
  auto config = std::make_unique<qel::NeuralNetworkConfig>();
  qel::NetworkConfigLoader loader(config.get());
  speech_data::BufferInputStream stream(bytes.data(), bytes.size());
  if (loader.Load(&stream) != qel::kLoadSucceeded) {
    return osvi_testing::SweepOutcome::kRefusedByReader;
  }
  qel::NeuralNetworkInference net(2, 1, 2);
  if (!net.Init(*config)) return osvi_testing::SweepOutcome::kRefusedByBuild;
  for (int32_t b = 0; b < 2; ++b) {
    float* input = net.GetInputBuffer(b);
    for (int32_t i = 0; i < 2 * net.n_inputs(); ++i) input[i] = 0.25f * (i % 7) - 0.5f * b;
  }
  // The result is not looked at: kRan says that the computation returned, not that it succeeded.
  net.Compute(0);
  return osvi_testing::SweepOutcome::kRan;
}

std::unique_ptr<qel::NeuralNetworkConfig> ReadNetwork(const NetworkRecipe& recipe) {
  return ReadNetwork(NetworkBytes(recipe));
}

// Needs at least one width. Widths {3, 4, 2} give two layers, 3 to 4 and 4 to 2.
NetworkRecipe DnnChain(const std::vector<int32_t>& widths, int32_t activation) {
  NetworkRecipe network;
  const int16_t layers = static_cast<int16_t>(widths.size()) - 1;
  network.n_inputs = static_cast<uint16_t>(widths.front());
  network.n_outputs = static_cast<uint16_t>(widths.back());
  for (int16_t i = 0; i < layers; ++i) {
    const int32_t in = widths[i];
    const int32_t out = widths[i + 1];
    std::vector<float> weights(static_cast<size_t>(in) * out);
    for (size_t k = 0; k < weights.size(); ++k) {
      // The remainder is cast to int before 4 is taken off, since an unsigned 0 - 4 would wrap.
      // Weights run from -1 to 1 in steps of 0.25.
      weights[k] = 0.25f * static_cast<float>(static_cast<int>((k * 5 + i) % 9) - 4);
    }
    std::vector<float> biases(static_cast<size_t>(out));
    for (int32_t j = 0; j < out; ++j) biases[j] = 0.5f * static_cast<float>(j - i);
    // Bit 1 marks the first layer and bit 2 the last, so a chain of one layer gets 3 and no
    // outgoing connection.
    int32_t mode = 0;
    if (i == 0) mode |= 1;
    if (i == layers - 1) mode |= 2;
    std::vector<ConnectionRecipe> connections;
    if (i != layers - 1) connections.push_back({static_cast<int16_t>(i + 1), static_cast<int16_t>(i + 1)});
    network.layers.push_back(
        DnnLayer(FloatDnn(in, out, weights, biases, i, activation), i, mode, connections));
  }
  return network;
}

}  // namespace qel_testing
