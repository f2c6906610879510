/*
 * Owns a network's layers and buffers and runs its computations. Layers are created through
 * registries and stored by id; AllocateInferenceState then makes the input and output blocks,
 * finds the input and output layers, checks the graph and hands out state memory, and must succeed
 * before buffers are requested or Compute runs. A caller asks for an entry's input buffer, which
 * also marks that entry active, fills it, calls Compute and reads the output per entry;
 * ClearBatches drops the marks. Resize changes the frame count that block offsets and layer
 * computations share.
 */
#include "speech/qel/engines/net/impl/neural_network_inference.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "base/logging.h"
#include "speech/qel/engines/net/impl/layer_factory.h"
#include "speech/qel/engines/net/impl/layer_graph_check.h"

namespace qel {
namespace {

// Runs inside the constructor's initializer list, so a bad size ends the process before active_ is
// sized from it; -1 cast to size_t would ask for a huge vector.
int32_t CheckedBatchSize(int32_t max_batch_size) {
  CHECK(max_batch_size >= 1);
  return max_batch_size;
}

int32_t CheckedThreadCount(int32_t num_threads) {
  CHECK(num_threads >= 1);
  return num_threads;
}

int32_t CheckedFrames(int32_t frames) {
  CHECK(frames >= 0);
  return frames;
}

}  // namespace

// frame_capacity_ keeps the construction frame count for good, while frames_ follows Resize, which
// compares the two to decide whether new blocks are needed.
NeuralNetworkInference::NeuralNetworkInference(int32_t max_batch_size, int32_t num_threads,
                                               int32_t frames)
    : max_batch_size_(CheckedBatchSize(max_batch_size)),
      frame_capacity_(CheckedFrames(frames)),
      frames_(frames),
      sharder_(CheckedThreadCount(num_threads)),
      active_(static_cast<size_t>(max_batch_size), 0) {}

// The layers go before the sharder (and with it the pool): members are
// destroyed in reverse order, and layers_ is declared after sharder_.
NeuralNetworkInference::~NeuralNetworkInference() = default;

// Config picks the factory list at compile time. The layer is built for the full batch size and
// the current frame count, and a null from the registry is passed on to the caller.
template <class Config>
LayerConnectionData* NeuralNetworkInference::CreateLayerOfRegistry(const Config& config,
                                                                   int32_t id,
                                                                   int32_t layer_mode,
                                                                   ConnectionList connections) {
  std::unique_ptr<Layer> layer =
      CreateLayerFromRegistry(LayerFactoriesOf<Config>(), config, max_batch_size_,
                              std::move(connections), layer_mode, frames_, id);
  if (layer == nullptr) return nullptr;
  return FileLayer(std::move(layer));
}

LayerConnectionData* NeuralNetworkInference::CreateLayer(const LstmLayerConfig& config,
                                                         int32_t id, int32_t layer_mode,
                                                         ConnectionList connections) {
  return CreateLayerOfRegistry(config, id, layer_mode, std::move(connections));
}

LayerConnectionData* NeuralNetworkInference::CreateLayer(const ConvolutionLayerConfig& config,
                                                         int32_t id, int32_t layer_mode,
                                                         ConnectionList connections) {
  return CreateLayerOfRegistry(config, id, layer_mode, std::move(connections));
}

LayerConnectionData* NeuralNetworkInference::CreateLayer(const DnnLayerConfig& config,
                                                         int32_t id, int32_t layer_mode,
                                                         ConnectionList connections) {
  return CreateLayerOfRegistry(config, id, layer_mode, std::move(connections));
}

LayerConnectionData* NeuralNetworkInference::CreateLayer(const RecurrentLayerConfig& config,
                                                         int32_t id, int32_t layer_mode,
                                                         ConnectionList connections) {
  return CreateLayerOfRegistry(config, id, layer_mode, std::move(connections));
}

LayerConnectionData* NeuralNetworkInference::CreateLayer(
    const DnnWithAuxInputLayerConfig& config, int32_t id, int32_t layer_mode,
    ConnectionList connections) {
  return CreateLayerOfRegistry(config, id, layer_mode, std::move(connections));
}

LayerConnectionData* NeuralNetworkInference::FileLayer(std::unique_ptr<Layer> layer) {
  const int32_t id = layer->GetId();
  // Tested before the insert because emplace leaves a present key's entry alone: the new layer
  // would die with this call and the returned pointer would dangle.
  if (layers_.count(id) != 0) {
    LOG(ERROR) << "Conflicting layer id exists.";
    return nullptr;
  }
  // Taken before the move empties `layer`. The caller only borrows the pointer; layers_ owns the
  // layer.
  Layer* filed = layer.get();
  layers_.emplace(id, std::move(layer));
  return filed;
}

void NeuralNetworkInference::InputOutputBlocks::Swap(InputOutputBlocks* other) {
  input.Swap(&other->input);
  gathered_input.Swap(&other->gathered_input);
  gathered_output.Swap(&other->gathered_output);
}

// Sizes are element counts: 2 entries, 2 frames and 3 inputs need 12 floats. A failure can leave
// `blocks` partly filled, so callers pass a local object and swap it in only on success.
bool NeuralNetworkInference::MakeInputOutputBlocks(int32_t frames,
                                                   InputOutputBlocks* blocks) const {
  const int64_t inputs = CheckedBufferElements(max_batch_size_, frames, n_inputs());
  const int64_t outputs = CheckedBufferElements(max_batch_size_, frames, n_outputs());
  if (inputs < 0 || outputs < 0 || !blocks->input.Allocate(inputs)) return false;
  // With one entry the per-entry and per-frame layouts are the same, so no gathered block is
  // needed.
  if (max_batch_size_ == 1) return true;
  return blocks->gathered_input.Allocate(inputs) && blocks->gathered_output.Allocate(outputs);
}

bool NeuralNetworkInference::FindRoleLayers() {
  if (layers_.empty()) {
    LOG(ERROR) << "Check failed: !layers_.empty() ";
    return false;
  }
  // Cleared first, so that a repeated call doesn't list an input layer twice or mistake the
  // earlier output layer for a second one.
  input_layers_.clear();
  output_layer_ = nullptr;
  for (const auto& entry : layers_) {
    Layer* layer = entry.second.get();
    // The roles are separate bits, so one layer can be both input and output. There may be several
    // input layers but exactly one output layer.
    if ((layer->GetLayerMode() & kInputLayerBit) != 0) input_layers_.push_back(layer);
    if ((layer->GetLayerMode() & kOutputLayerBit) != 0) {
      if (output_layer_ != nullptr) {
        LOG(ERROR) << "Check failed: output_layer_ == nullptr ";
        return false;
      }
      output_layer_ = layer;
    }
  }
  if (output_layer_ == nullptr) {
    LOG(ERROR) << "The network has no output layer.";
    return false;
  }
  return true;
}

bool NeuralNetworkInference::AllocateLayerState() {
  // Summed in 64 bits: each layer's size comes from its record.
  int64_t total = 0;
  for (const auto& entry : layers_) {
    if (!entry.second->HasState()) continue;
    const int64_t size = entry.second->StateSize();
    // Multiples of 16 bytes keep each slice start at a multiple of 16 from the block's start.
    // Comparing with what is left below INT32_MAX keeps total in range for the cast to
    // state_size_.
    if (size < 0 || size % 16 != 0 || size > INT32_MAX - total) {
      LOG(ERROR) << "Unable to allocate inference state.";
      return false;
    }
    total += size;
  }
  if (!state_.Allocate(total / static_cast<int64_t>(sizeof(float)))) {
    LOG(ERROR) << "Unable to allocate inference state.";
    return false;
  }
  state_size_ = static_cast<int32_t>(total);
  // Slices follow ascending layer id, the map's order. With sizes 32, none and 16 bytes, the first
  // layer starts at float 0 and the third at float 8.
  float* slice = state_.data();
  for (const auto& entry : layers_) {
    if (!entry.second->HasState()) continue;
    entry.second->SetState(slice);
    slice += entry.second->StateSize() / static_cast<int64_t>(sizeof(float));
  }
  return true;
}

bool NeuralNetworkInference::AllocateInferenceState() {
  InputOutputBlocks blocks;
  if (!MakeInputOutputBlocks(frames_, &blocks)) {
    LOG(ERROR) << "Unable to allocate the network's input and output blocks.";
    return false;
  }
  blocks_.Swap(&blocks);
  if (!FindRoleLayers()) return false;
  // The graph view only points at members, so FindRoleLayers must have filled the roles before it
  // is built.
  const LayerGraph graph{&layers_, &input_layers_, output_layer_, n_inputs(), n_outputs()};
  if (!CheckLayerGraph(graph)) return false;
  try {
    // A layer enters the queue at most once per computation in a graph that passed the check, so
    // with this room push_back in Compute doesn't reallocate.
    queue_.reserve(layers_.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  return AllocateLayerState();
}

bool NeuralNetworkInference::HasState() const {
  for (const auto& entry : layers_) {
    if (entry.second->HasState()) return true;
  }
  return false;
}

// The size is in bytes, although the pointer is to floats: 48 means 12 floats.
float* NeuralNetworkInference::GetState(int32_t* size) {
  *size = state_size_;
  return state_.data();
}

void NeuralNetworkInference::ResetState() {
  for (const auto& entry : layers_) entry.second->ResetState();
}

void NeuralNetworkInference::ResetState(int32_t index) {
  CHECK(0 <= index);
  CHECK(max_batch_size_ > index);
  for (const auto& entry : layers_) entry.second->ResetState(index);
}

void NeuralNetworkInference::ClearBatches() {
  std::fill(active_.begin(), active_.end(), 0);
  active_count_ = 0;
}

float* NeuralNetworkInference::GetInputBuffer(int32_t index) {
  CHECK(0 <= index);
  CHECK(max_batch_size_ > index);
  active_[index] = 1;
  // The count is the highest active index plus one, not the number of active entries. Asking only
  // for entry 1 gives 2, and the flags tell that entry 0 is idle.
  active_count_ = std::max(active_count_, index + 1);
  return blocks_.input.data() + static_cast<int64_t>(index) * frames_ * n_inputs();
}

float* NeuralNetworkInference::GetNamedInputBuffer(const char* name, int32_t* size) {
  LayerConnectionData* layer = FindNamedLayer(name);
  // `size` is not written on this path.
  if (layer == nullptr) return nullptr;
  return layer->GetAuxiliaryInputBuffer(size);
}

const float* NeuralNetworkInference::GetOutput(int32_t index) {
  CHECK(0 <= index);
  CHECK(max_batch_size_ > index);
  const float* output = output_layer_->GetOutputBuffer();
  if (max_batch_size_ == 1) return output;
  // Copies one entry's rows out of the layer's [frame][entry] buffer. With 2 entries, width 2 and
  // index 1, frame 0 comes from float 2 and frame 1 from float 6. The copy is made at this call,
  // so it must be repeated after the next Compute.
  const int64_t width = n_outputs();
  float* gathered = blocks_.gathered_output.data() + index * frames_ * width;
  for (int32_t t = 0; t < frames_; ++t) {
    std::memcpy(gathered + t * width, output + (int64_t{t} * max_batch_size_ + index) * width,
                static_cast<size_t>(width) * sizeof(float));
  }
  return gathered;
}

const float* NeuralNetworkInference::NetworkInput() {
  if (max_batch_size_ == 1) return blocks_.input.data();
  const int64_t width = n_inputs();
  // Rows of inactive entries are copied too. With 2 entries, 2 frames and width 2, entry 1's frame
  // 0 moves from float 4 to float 2.
  for (int32_t t = 0; t < frames_; ++t) {
    for (int32_t b = 0; b < max_batch_size_; ++b) {
      std::memcpy(blocks_.gathered_input.data() + (int64_t{t} * max_batch_size_ + b) * width,
                  blocks_.input.data() + (int64_t{b} * frames_ + t) * width,
                  static_cast<size_t>(width) * sizeof(float));
    }
  }
  return blocks_.gathered_input.data();
}

void NeuralNetworkInference::ComputeLayer(Layer* layer) {
  ComputeHook* hook = compute_hook_enabled_ ? compute_hook_ : nullptr;
  sharder_.ComputeLayer(frames_, layer, active_count_, active_.data(), hook);
}

bool NeuralNetworkInference::Compute(int32_t hook_argument) {
  if (active_count_ == 0) return true;
  const float* input = NetworkInput();
  queue_.clear();
  for (Layer* layer : input_layers_) {
    // The network input arrives on the layer's first listed id; the graph check refuses an input
    // layer that lists none.
    layer->AddInput(input, layer->GetInputConnectionIds().front());
    ComputeLayer(layer);
    queue_.push_back(layer);
  }
  // Layers are queued after being computed, so a sender's output is ready when its turn comes. The
  // loop goes by index because the queue grows while it is walked.
  for (size_t next = 0; next < queue_.size(); ++next) {
    Layer* sender = queue_[next];
    for (const auto& c : sender->GetConnections()) {
      // The lookup needs no end test, as the graph check refuses connections to ids that don't
      // exist.
      Layer* receiver = layers_.find(c->to)->second.get();
      receiver->AddInput(sender->GetOutputBuffer(), c->id);
      if (receiver->InputsReady()) {
        ComputeLayer(receiver);
        queue_.push_back(receiver);
      }
    }
  }
  return true;
}

// Every buffer that the new count needs, the runner's and the layers', is
// made before any is replaced: a refusal (a buffer above the cap, or memory
// running out) leaves the runner and every layer as they were, so that the
// next computation runs on the old frame count.
bool NeuralNetworkInference::Resize(int32_t frames, bool reset) {
  if (frames < 0) return false;
  // Counts within the construction capacity reuse the blocks. With capacity 2, going from 1 to 2
  // keeps them, 2 to 5 makes room for 5, and 5 to 1 goes back to room for 2.
  const bool new_blocks =
      frames != frames_ && (frames > frame_capacity_ || frames_ > frame_capacity_);
  InputOutputBlocks blocks;
  if (new_blocks && !MakeInputOutputBlocks(std::max(frames, frame_capacity_), &blocks)) {
    return false;
  }
  if (!PrepareLayers(frames)) return false;
  if (new_blocks) blocks_.Swap(&blocks);
  frames_ = frames;
  // Commits come last, when no step can refuse any more; CommitResize returns nothing that is
  // looked at here.
  for (const auto& entry : layers_) entry.second->CommitResize(reset);
  return true;
}

bool NeuralNetworkInference::PrepareLayers(int32_t frames) {
  for (auto layer = layers_.begin(); layer != layers_.end(); ++layer) {
    if (layer->second->PrepareResize(frames)) continue;
    // Only layers before the refusing one are cancelled, so a PrepareResize that returns false has
    // to leave nothing pending itself.
    for (auto prepared = layers_.begin(); prepared != layer; ++prepared) {
      prepared->second->CancelResize();
    }
    return false;
  }
  return true;
}

}  // namespace qel
