/*
 * Turns network recipes into configurations for tests by serializing them and running the bytes
 * through NeuralNetworkConfig::Read, and builds simple chains of float DNN layers with repeatable
 * weights.
 */
#include "speech/qel/engines/net/impl/network_test_util.h"

#include <gtest/gtest.h>

#include "speech/osvi/data/buffer_input_stream.h"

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

std::unique_ptr<qel::NeuralNetworkConfig> ReadNetwork(const NetworkSpec& spec) {
  return ReadNetwork(NetworkBytes(spec));
}

NetworkSpec DnnChain(const std::vector<int32_t>& widths, int32_t activation) {
  NetworkSpec network;
  // There is one layer between each two neighbouring widths: {4, 8, 2} gives a 4 -> 8 and an 8 ->
  // 2 layer. The list must not be empty.
  const int16_t layers = static_cast<int16_t>(widths.size()) - 1;
  network.n_inputs = static_cast<uint16_t>(widths.front());
  network.n_outputs = static_cast<uint16_t>(widths.back());
  for (int16_t i = 0; i < layers; ++i) {
    const int32_t in = widths[i];
    const int32_t out = widths[i + 1];
    std::vector<float> weights(static_cast<size_t>(in) * out);
    for (size_t k = 0; k < weights.size(); ++k) {
      // Weights cycle through -1 to 1 in steps of 0.25; layer 0 starts -1, 0.25, -0.75. The cast
      // to int comes before the subtraction, which would wrap in size_t.
      weights[k] = 0.25f * static_cast<float>(static_cast<int>((k * 5 + i) % 9) - 4);
    }
    std::vector<float> biases(static_cast<size_t>(out));
    for (int32_t j = 0; j < out; ++j) biases[j] = 0.5f * static_cast<float>(j - i);
    int32_t mode = 0;
    // The first layer gets bit 1 and the last gets bit 2, so a single layer has mode 3.
    if (i == 0) mode |= 1;
    if (i == layers - 1) mode |= 2;
    std::vector<ConnectionSpec> connections;
    if (i != layers - 1) connections.push_back({static_cast<int16_t>(i + 1), static_cast<int16_t>(i + 1)});
    network.layers.push_back(
        DnnLayer(FloatDnn(in, out, weights, biases, i, activation), i, mode, connections));
  }
  return network;
}

}  // namespace qel_testing
