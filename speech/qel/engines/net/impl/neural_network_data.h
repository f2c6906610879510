// Turns a network configuration into layers: checks the version, creates
// each layer through the factory registry of its kind, keeps a table of
// named layers, and lets the inference runner (which derives from this
// class) set up the shared state.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_NEURAL_NETWORK_DATA_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_NEURAL_NETWORK_DATA_H_

#include <cstdint>
#include <map>
#include <string>

#include "speech/qel/engines/net/impl/connection_list.h"
#include "speech/qel/engines/net/impl/layer.h"

namespace qel {

class NeuralNetworkConfig;
class LayerConfig;
class LstmLayerConfig;
class ConvolutionLayerConfig;
class DnnLayerConfig;
class RecurrentLayerConfig;
class DnnWithAuxInputLayerConfig;

class NeuralNetworkData {
 public:
  NeuralNetworkData() = default;
  virtual ~NeuralNetworkData() = default;
  NeuralNetworkData(const NeuralNetworkData&) = delete;
  NeuralNetworkData& operator=(const NeuralNetworkData&) = delete;

  // Builds the network's layers and state from `config`, which must outlive
  // this object (the layers read their weights from it). False, with the
  // reason logged, when the configuration cannot be run; the object is then
  // only destroyed.
  virtual bool Init(const NeuralNetworkConfig& config);

  // Each creates one layer of its kind, which takes `connections` over, and
  // files it; null when the layer cannot be created.
  virtual LayerConnectionData* CreateLayer(const LstmLayerConfig& config, int32_t id,
                                           int32_t layer_mode, ConnectionList connections) = 0;
  virtual LayerConnectionData* CreateLayer(const ConvolutionLayerConfig& config, int32_t id,
                                           int32_t layer_mode, ConnectionList connections) = 0;
  virtual LayerConnectionData* CreateLayer(const DnnLayerConfig& config, int32_t id,
                                           int32_t layer_mode, ConnectionList connections) = 0;
  virtual LayerConnectionData* CreateLayer(const RecurrentLayerConfig& config, int32_t id,
                                           int32_t layer_mode, ConnectionList connections) = 0;
  virtual LayerConnectionData* CreateLayer(const DnnWithAuxInputLayerConfig& config,
                                           int32_t id, int32_t layer_mode,
                                           ConnectionList connections) = 0;
  // The last step of Init: checks the layer graph and sets up the buffers
  // and the state shared by the layers.
  virtual bool AllocateInferenceState() = 0;

  int32_t n_inputs() const { return n_inputs_; }
  int32_t n_outputs() const { return n_outputs_; }

  // The layer filed under exactly `name`, or null.
  LayerConnectionData* FindNamedLayer(const std::string& name) const;

 protected:
  void SetNetworkWidths(int32_t n_inputs, int32_t n_outputs) {
    n_inputs_ = n_inputs;
    n_outputs_ = n_outputs;
  }

 private:
  bool CreateLayerOfKind(const LayerConfig& layer, ConnectionList connections,
                         LayerConnectionData** created);
  bool AddNamedLayer(const LayerConfig& layer, LayerConnectionData* created);

  int32_t n_inputs_ = 0;
  int32_t n_outputs_ = 0;
  std::map<std::string, LayerConnectionData*> named_layers_;
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_NEURAL_NETWORK_DATA_H_
