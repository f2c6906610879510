// The base of every layer of the engine.
//
// A layer owns its output buffer, laid out [frame][batch entry][output]:
// output k of batch entry b in frame t is element
// (t * max_batch_size + b) * n_outputs + k. Every input it reads (the network
// input or another layer's output) has the same layout with that
// connection's width.
//
// Its side of the layer graph lives in the second base, LayerConnectionData:
// the connection ids it consumes, the inputs delivered for the current
// computation (pointers into the senders' buffers, in ascending id order),
// and the outgoing connections it owns.
//
// Layer classes derive from Layer and give the state operations, NumStages
// and ComputeStage. The runner delivers every input with AddInput, runs
// ComputeStage for each frame, stage and shard, then ClearInputs.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_LAYER_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_LAYER_H_

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "speech/qel/engines/net/impl/aligned_floats.h"
#include "speech/qel/engines/net/impl/connection_list.h"

namespace qel {

// Role bits of a layer's layer_mode.
constexpr int32_t kInputLayerBit = 1;
constexpr int32_t kOutputLayerBit = 2;
constexpr int32_t kFramesLastToFirstBit = 8;

// Receives the ranges of a layer's products while it computes. Nothing in
// this system installs one; the interface keeps the place for it.
class ComputeHook {
 public:
  virtual ~ComputeHook() = default;
  // `code` names what was measured (12: the product of one input
  // connection of a DNN layer; 13: a convolution's filter responses; 14 and
  // 15: a recurrent layer's input and recurrent products), `range` is
  // {min, max}.
  virtual void Report(int32_t code, const float range[2], int32_t connection_id) = 0;
};

// One delivered input: the connection id and the sender's data.
struct DeliveredInput {
  int32_t connection_id;
  const float* data;
};

class LayerConnectionData {
 public:
  LayerConnectionData(int32_t n_inputs, int32_t n_outputs)
      : n_inputs_(n_inputs), n_outputs_(n_outputs) {}
  virtual ~LayerConnectionData() = default;
  LayerConnectionData(const LayerConnectionData&) = delete;
  LayerConnectionData& operator=(const LayerConnectionData&) = delete;

  // The auxiliary input buffer of the layers that have one (its width goes
  // to `*size`); null, `*size` untouched, for every other layer.
  virtual float* GetAuxiliaryInputBuffer(int32_t* size) { return nullptr; }

  int32_t n_inputs() const { return n_inputs_; }
  int32_t n_outputs() const { return n_outputs_; }

  const std::vector<int32_t>& GetInputConnectionIds() const { return input_connection_ids_; }
  const ConnectionList& GetConnections() const { return connections_; }

  // Records `data` as the input delivered on `connection_id`, replacing an
  // earlier delivery on the same id.
  void AddInput(const float* data, int32_t connection_id);
  // True when as many distinct ids have been delivered as the layer has
  // input connection ids.
  bool InputsReady() const;
  void ClearInputs() { delivered_.clear(); }
  // The delivered inputs in ascending order of connection id.
  const std::vector<DeliveredInput>& delivered_inputs() const { return delivered_; }

 protected:
  // Sets the ids the layer consumes (their order is the record's) and makes
  // room for as many deliveries, so that a computation allocates nothing.
  // False when the room cannot be had.
  bool SetInputConnectionIds(std::vector<int32_t> ids);
  void TakeConnections(ConnectionList connections) { connections_ = std::move(connections); }

 private:
  int32_t n_inputs_;
  int32_t n_outputs_;
  std::vector<int32_t> input_connection_ids_;
  std::vector<DeliveredInput> delivered_;
  ConnectionList connections_;
};

// The build whose factory made a layer: the plain build's factories, or
// the NEON build's, which win where the processor has NEON.
enum class LayerBuild { kPlain, kNeon };

class Layer : public LayerConnectionData {
 public:
  // The output buffer is made by Allocate (construction cannot fail).
  Layer(int32_t n_inputs, int32_t n_outputs, int32_t frames, int32_t layer_mode,
        int32_t max_batch_size, int32_t id);
  ~Layer() override = default;

  // Allocates the output buffer for the construction's frame count; false
  // when it is too large or cannot be had. Factories call it before handing
  // the layer out.
  bool Allocate();

  virtual bool HasState() const = 0;
  // Bytes of state, each part rounded up to a multiple of 16.
  virtual int64_t StateSize() const = 0;
  // Takes the layer's slice of the runner's state block and resets it.
  virtual void SetState(float* state) = 0;
  virtual void ResetState() = 0;
  virtual void ResetState(int32_t batch_index) = 0;
  virtual int32_t NumStages() const = 0;
  // Runs stage `stage` of frame `frame` for the batch entries below
  // `batch_count` whose flag in `active` is nonzero, for the share of the
  // work that belongs to `shard` of `num_shards`.
  virtual void ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active,
                            int32_t shard, int32_t num_shards, int32_t frame,
                            ComputeHook* hook) = 0;

  // Sets the frame count: PrepareResize, then CommitResize. False when a
  // new buffer cannot be had (the layer is then as before).
  bool Resize(int32_t frames, bool reset);

  // Resizing in two steps, so that the runner changes all its layers or
  // none. PrepareResize makes every buffer that `frames` needs and changes
  // nothing a computation sees; false, with the layer as before, when a
  // buffer is above the cap or cannot be had. CommitResize takes the
  // prepared count up and cannot fail; CancelResize drops what was made.
  //
  // The output buffer is replaced (contents not kept) by one of
  // max(frames, capacity) frames when the count changes and either count
  // exceeds the capacity. On commit, delivered inputs are forgotten, since
  // they may point into senders' buffers that are replaced too, and with
  // `reset` the state of every batch entry is reset.
  virtual bool PrepareResize(int32_t frames);
  virtual void CommitResize(bool reset);
  virtual void CancelResize();

  float* GetOutputBuffer() { return output_.data(); }
  const float* GetOutputBuffer() const { return output_.data(); }
  int32_t GetLayerMode() const { return layer_mode_; }
  int32_t GetId() const { return id_; }
  int32_t frames() const { return frames_; }
  int32_t frame_capacity() const { return frame_capacity_; }
  int32_t max_batch_size() const { return max_batch_size_; }
  // Frames the output buffer holds now.
  int32_t buffer_frames() const { return buffer_frames_; }
  // The plain build unless the NEON build's factory marked the layer.
  LayerBuild build() const { return build_; }
  void set_build(LayerBuild build) { build_ = build; }

 private:
  const int32_t frame_capacity_;
  int32_t frames_;
  const int32_t layer_mode_;
  const int32_t max_batch_size_;
  const int32_t id_;
  int32_t buffer_frames_ = 0;
  LayerBuild build_ = LayerBuild::kPlain;
  AlignedFloats output_;
  // What PrepareResize made: the frame count, and the new output buffer
  // when one is needed (pending_buffer_frames_ -1 when the buffer stays).
  int32_t pending_frames_;
  int32_t pending_buffer_frames_ = -1;
  AlignedFloats pending_output_;
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_LAYER_H_
