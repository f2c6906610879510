// The engine adapter in a binary without the layer object library: no layer
// factory is registered, and the registration query is this file's own, so
// that a test can give the answer that a process gets before (or without)
// the registering initialiser. Loading works; building an inference object
// fails cleanly, with nothing left behind (the sanitizer builds check leaks).
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/nn/engine_adapter.h"
#include "speech/qel/engines/net/impl/layer_factory_registration.h"
#include "speech/qel/engines/net/testing/engine_record_builders.h"
#include "testing/stderr_capture.h"

namespace {
bool registration_answer = false;
}  // namespace

namespace qel {
bool LayerFactoriesRegistered() { return registration_answer; }
}  // namespace qel

namespace osvi {
namespace {

using qel_testing::LayerRecipe;

// A one-layer network of the given layer (id 4, input and output layer),
// one value wide at both ends.
std::vector<uint8_t> OneLayerNetwork(LayerRecipe layer) {
  layer.id = 4;
  layer.layer_mode = 3;
  qel_testing::NetworkRecipe net;
  net.n_inputs = 1;
  net.n_outputs = 1;
  net.layers = {layer};
  return qel_testing::NetworkBytes(net);
}

// A layer of every kind, each of one input and one output.
std::vector<LayerRecipe> OneLayerOfEachKind() {
  const qel_testing::DnnRecipe dnn = qel_testing::FloatDnn(1, 1, {0.5f}, {0.25f}, 0);
  qel_testing::RecurrentRecipe recurrent;
  recurrent.n_inputs = recurrent.n_outputs = 1;
  recurrent.biases = {0.0f};
  qel_testing::ConvolutionRecipe convolution;
  convolution.n_inputs = convolution.n_outputs = 1;
  convolution.filter_dimension = convolution.n_filters = convolution.n_convolutions = 1;
  convolution.pooling_dimension = 1;
  convolution.biases = {0.0f};
  qel_testing::LstmRecipe lstm;
  lstm.n_inputs = lstm.n_outputs = lstm.n_cells = 1;
  lstm.input_biases = {0.0f, 0.0f, 0.0f, 0.0f};
  lstm.output_biases = {0.0f};
  qel_testing::DnnWithAuxRecipe with_aux;
  with_aux.base_dnn = dnn;
  with_aux.n_outputs = 1;
  return {qel_testing::DnnLayer(dnn), qel_testing::RecurrentLayer(recurrent),
          qel_testing::ConvolutionLayer(convolution), qel_testing::LstmLayer(lstm),
          qel_testing::DnnWithAuxLayer(with_aux)};
}

// Loads a one-layer network of `layer`, expects no inference object for it
// and gives what was written to standard error while building.
std::string ErrorsOfTheRefusedBuild(const LayerRecipe& layer) {
  const std::vector<uint8_t> bytes = OneLayerNetwork(layer);
  EngineWrapper* config = LoadEngineConfig(bytes.data(), static_cast<uint32_t>(bytes.size()));
  EXPECT_NE(config, nullptr);
  osvi_testing::StderrCapture capture;
  EXPECT_EQ(NewEngineWrapper(config, 1, 1, 1), nullptr);
  DeleteEngineWrapper(config);
  return capture.Take();
}

TEST(EngineAdapterUnregisteredTest, NoInferenceObjectBeforeTheFactoriesAreRegistered) {
  // The adapter asks before it builds anything, and says nothing itself.
  registration_answer = false;
  for (const LayerRecipe& layer : OneLayerOfEachKind()) {
    EXPECT_EQ(ErrorsOfTheRefusedBuild(layer), "") << "kind " << layer.config_type;
  }
}

TEST(EngineAdapterUnregisteredTest, EmptyRegistriesFailTheBuildWithTheNoFactoryLine) {
  // Past the query, every kind's registry is empty: the runner finds no
  // factory for the layer and its initialisation fails.
  registration_answer = true;
  for (const LayerRecipe& layer : OneLayerOfEachKind()) {
    const std::string errors = ErrorsOfTheRefusedBuild(layer);
    EXPECT_NE(errors.find("Unable to find compatible factory for layer with id: 4\n"),
              std::string::npos)
        << "kind " << layer.config_type << ": " << errors;
  }
}

}  // namespace
}  // namespace osvi
