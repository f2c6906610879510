// Runs a network: builds its layers (NeuralNetworkData), then per
// computation delivers the network input to the input layers and walks the
// layer graph breadth-first along the outgoing connections, computing each
// layer as soon as all its inputs have arrived. Layers are computed frame by
// frame and stage by stage by a LayerSharder, over a thread pool when built
// for more than one thread.
//
// Inputs are written per batch entry, laid out [entry][frame][input]; with
// two or more entries they are gathered into the layers' [frame][entry]
// layout before computing, and outputs are gathered back per entry.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_NEURAL_NETWORK_INFERENCE_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_NEURAL_NETWORK_INFERENCE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "speech/qel/engines/net/impl/aligned_floats.h"
#include "speech/qel/engines/net/impl/inference_engine.h"
#include "speech/qel/engines/net/impl/layer.h"
#include "speech/qel/engines/net/impl/layer_sharder.h"
#include "speech/qel/engines/net/impl/neural_network_data.h"

namespace qel {

class NeuralNetworkInference : public NeuralNetworkData, public InferenceEngine {
 public:
  // `max_batch_size` >= 1, `num_threads` >= 1 and `frames` >= 0 are the
  // caller's to keep (fatal checks). Nothing is allocated until Init.
  NeuralNetworkInference(int32_t max_batch_size, int32_t num_threads, int32_t frames);
  ~NeuralNetworkInference() override;

  using NeuralNetworkData::Init;
  LayerConnectionData* CreateLayer(const LstmLayerConfig& config, int32_t id, int32_t layer_mode,
                                   ConnectionList connections) override;
  LayerConnectionData* CreateLayer(const ConvolutionLayerConfig& config, int32_t id,
                                   int32_t layer_mode, ConnectionList connections) override;
  LayerConnectionData* CreateLayer(const DnnLayerConfig& config, int32_t id, int32_t layer_mode,
                                   ConnectionList connections) override;
  LayerConnectionData* CreateLayer(const RecurrentLayerConfig& config, int32_t id,
                                   int32_t layer_mode, ConnectionList connections) override;
  LayerConnectionData* CreateLayer(const DnnWithAuxInputLayerConfig& config, int32_t id,
                                   int32_t layer_mode, ConnectionList connections) override;
  bool AllocateInferenceState() override;

  int32_t MaxBatchSize() const override { return max_batch_size_; }
  bool HasState() const override;
  float* GetState(int32_t* size) override;
  void ResetState() override;
  void ResetState(int32_t index) override;
  void ClearBatches() override;
  float* GetInputBuffer(int32_t index) override;
  float* GetNamedInputBuffer(const char* name, int32_t* size) override;
  const float* GetOutput(int32_t index) override;
  bool Compute(int32_t hook_argument) override;
  void EnableComputeHook() override { compute_hook_enabled_ = true; }
  void DisableComputeHook() override { compute_hook_enabled_ = false; }
  bool Resize(int32_t frames, bool reset) override;

  int32_t frames() const { return frames_; }
  int32_t active_count() const { return active_count_; }
  const int32_t* active_flags() const { return active_.data(); }

 protected:
  // Files `layer` under its id; null (logged) when that id is taken, and the
  // layer is then deleted.
  LayerConnectionData* FileLayer(std::unique_ptr<Layer> layer);

 private:
  // The input block and, with two or more entries, the gathered blocks.
  struct InputOutputBlocks {
    AlignedFloats input;
    AlignedFloats gathered_input;
    AlignedFloats gathered_output;
    void Swap(InputOutputBlocks* other);
  };

  template <class Config>
  LayerConnectionData* CreateLayerOfRegistry(const Config& config, int32_t id,
                                             int32_t layer_mode, ConnectionList connections);
  // Makes `blocks` for `frames` frames; false when they are above the cap
  // or cannot be had.
  bool MakeInputOutputBlocks(int32_t frames, InputOutputBlocks* blocks) const;
  // Prepares every layer for `frames` frames, or, when one refuses, none.
  bool PrepareLayers(int32_t frames);
  bool FindRoleLayers();
  bool AllocateLayerState();
  const float* NetworkInput();
  void ComputeLayer(Layer* layer);

  const int32_t max_batch_size_;
  const int32_t frame_capacity_;
  int32_t frames_;
  LayerSharder sharder_;
  std::vector<int32_t> active_;
  int32_t active_count_ = 0;
  InputOutputBlocks blocks_;
  AlignedFloats state_;
  int32_t state_size_ = 0;
  bool compute_hook_enabled_ = false;
  ComputeHook* compute_hook_ = nullptr;
  std::vector<Layer*> input_layers_;
  Layer* output_layer_ = nullptr;
  std::map<int32_t, std::unique_ptr<Layer>> layers_;
  // The breadth-first queue of Compute, kept to allocate nothing per call.
  std::vector<Layer*> queue_;
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_NEURAL_NETWORK_INFERENCE_H_
