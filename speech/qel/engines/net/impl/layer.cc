/*
 * Keeps a layer's delivered inputs and outgoing connections, and manages its output buffer.
 * Deliveries stay sorted by connection id until they are cleared or a resize is committed. A
 * resize has two phases: PrepareResize allocates into pending members, then CommitResize swaps
 * them in or CancelResize discards them, so a failed allocation leaves the running buffer
 * untouched.
 */
#include "speech/qel/engines/net/impl/layer.h"

#include <algorithm>
#include <new>

namespace qel {

bool AppendConnection(ConnectionList* list, int16_t id, int16_t to) {
  std::unique_ptr<Connection> connection(new (std::nothrow) Connection(id, to));
  if (connection == nullptr) return false;
  try {
    list->push_back(std::move(connection));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void LayerConnectionData::AddInput(const float* data, int32_t connection_id) {
  // With ids 2 and 7 delivered, id 5 lands before 7, while a second delivery on 7 only replaces
  // the pointer; the size that InputsReady compares therefore counts distinct ids.
  auto at = std::lower_bound(
      delivered_.begin(), delivered_.end(), connection_id,
      [](const DeliveredInput& input, int32_t id) { return input.connection_id < id; });
  if (at != delivered_.end() && at->connection_id == connection_id) {
    at->data = data;
    return;
  }
  // Within the room made for the layer's own ids this never allocates; a
  // delivery on an id the layer does not list (which the network's
  // initialisation refuses) may, and is then dropped if memory runs out.
  try {
    delivered_.insert(at, DeliveredInput{connection_id, data});
  } catch (const std::bad_alloc&) {
  }
}

bool LayerConnectionData::InputsReady() const {
  return delivered_.size() == input_connection_ids_.size();
}

bool LayerConnectionData::SetInputConnectionIds(std::vector<int32_t> ids) {
  // Room is made before the ids are stored, so a failure leaves the earlier ids in place.
  try {
    delivered_.reserve(ids.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  input_connection_ids_ = std::move(ids);
  return true;
}

Layer::Layer(int32_t n_inputs, int32_t n_outputs, int32_t frames, int32_t layer_mode,
             int32_t max_batch_size, int32_t id)
    : LayerConnectionData(n_inputs, n_outputs),
      frame_capacity_(frames),
      frames_(frames),
      layer_mode_(layer_mode),
      max_batch_size_(max_batch_size),
      id_(id),
      pending_frames_(frames) {}

bool Layer::Allocate() {
  const int64_t count = CheckedBufferElements(frame_capacity_, max_batch_size_, n_outputs());
  if (count < 0 || !output_.Allocate(count)) return false;
  buffer_frames_ = frame_capacity_;
  return true;
}

bool Layer::Resize(int32_t frames, bool reset) {
  if (!PrepareResize(frames)) return false;
  CommitResize(reset);
  return true;
}

bool Layer::PrepareResize(int32_t frames) {
  Layer::CancelResize();
  if (frames < 0) return false;
  // With capacity 4, going from 4 to 10 frames makes a 10-frame buffer, going back to 3 makes one
  // of 4, and from 3 to 2 the buffer stays.
  if (frames != frames_ && (frames > frame_capacity_ || frames_ > frame_capacity_)) {
    const int32_t buffer_frames = std::max(frames, frame_capacity_);
    const int64_t count = CheckedBufferElements(buffer_frames, max_batch_size_, n_outputs());
    if (count < 0 || !pending_output_.Allocate(count)) return false;
    pending_buffer_frames_ = buffer_frames;
  }
  pending_frames_ = frames;
  return true;
}

void Layer::CommitResize(bool reset) {
  if (pending_buffer_frames_ >= 0) {
    // After the swap pending_output_ holds the old buffer, which the cancel below releases;
    // frames_ must be set before that call, since it copies frames_ into pending_frames_.
    output_.Swap(&pending_output_);
    buffer_frames_ = pending_buffer_frames_;
  }
  frames_ = pending_frames_;
  // Frees the old buffer.
  Layer::CancelResize();
  ClearInputs();
  if (reset) ResetState();
}

void Layer::CancelResize() {
  pending_output_.Allocate(0);
  pending_buffer_frames_ = -1;
  pending_frames_ = frames_;
}

}  // namespace qel
