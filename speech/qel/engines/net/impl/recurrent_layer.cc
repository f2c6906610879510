/*
 * Checks, builds and runs recurrent layers, one frame at a time. Creation validates the record,
 * then allocates buffers and maps connection ids to weight matrices; the runner must then call
 * SetState before any ComputeStage. For a frame, stage 0 writes the output block from biases,
 * delivered inputs and out_state_, and stage 1 copies the active rows back into out_state_ for the
 * next frame. All shards of stage 0 must finish before stage 1 starts, because they all read the
 * state that stage 1 overwrites.
 */
#include "speech/qel/engines/net/impl/recurrent_layer.h"

#include <cstring>
#include <new>
#include <utility>

#include "base/logging.h"
#include "speech/qel/engines/net/impl/aligned_floats.h"
#include "speech/qel/engines/net/impl/matrix_field_checks.h"
#include "speech/qel/engines/net/impl/shard_range.h"
#include "speech/qel/utils/matrix_ops.h"

namespace qel {
namespace {

constexpr char kActivationCondition[] =
    "config_.activation == ActivationFunctionType::LINEAR || config_.activation == "
    "ActivationFunctionType::RECTIFIED_LINEAR";

// Shared by the record check and the run-time check, so both accept the same activations.
bool ComputedActivation(int32_t activation) {
  return activation == LINEAR || activation == RECTIFIED_LINEAR;
}

}  // namespace

bool RecurrentRecordUsable(const RecurrentLayerConfig& config, int32_t id, StorageType storage) {
  if (!(config.version > 1)) {
    LOG(ERROR) << "config_.version > 1";
    return false;
  }
  if (!ComputedActivation(config.activation)) {
    LOG(ERROR) << kActivationCondition;
    return false;
  }
  // Widths are checked before they are multiplied: -2 and -3 would otherwise give a plausible
  // element count of 6.
  if (config.n_inputs < 0 || config.n_outputs < 0) {
    LOG(ERROR) << "Recurrent layer " << id << " has a negative width (" << config.n_inputs
               << " inputs, " << config.n_outputs << " outputs).";
    return false;
  }
  // Widened before multiplying, since 70000 x 70000 exceeds 32 bits. Every input matrix is held to
  // the same shape because each connection delivers rows n_inputs wide.
  const int64_t input_elements = int64_t{config.n_inputs} * config.n_outputs;
  for (int i = 0; i < config.n_input_connections; ++i) {
    if (!MatrixHoldsValues(&config.weight_matrices[i], storage, input_elements)) {
      LOG(ERROR) << "Recurrent layer " << id << ": weight matrix " << i << " does not hold "
                 << StorageName(storage) << " values.";
      return false;
    }
  }
  if (config.recurrent_weight_matrix == nullptr) {
    LOG(ERROR) << "Recurrent layer " << id << " has no recurrent weight matrix.";
    return false;
  }
  const int64_t recurrent_elements = int64_t{config.n_outputs} * config.n_outputs;
  if (!MatrixHoldsValues(config.recurrent_weight_matrix, storage, recurrent_elements)) {
    LOG(ERROR) << "Recurrent layer " << id << ": the recurrent weight matrix does not hold "
               << StorageName(storage) << " values.";
    return false;
  }
  return true;
}

// The record is kept by reference, not copied, so it must outlive the layer. Allocation is left to
// AllocateRecurrent, which can report failure.
RecurrentLayer::RecurrentLayer(const RecurrentLayerConfig& config, int32_t max_batch_size,
                               ConnectionList connections, int32_t layer_mode, int32_t frames,
                               int32_t id)
    : Layer(config.n_inputs, config.n_outputs, frames, layer_mode, max_batch_size, id),
      config_(config) {
  TakeConnections(std::move(connections));
}

bool RecurrentLayer::AllocateRecurrent() {
  // The state is sized by the record's width: held to the same cap as every
  // other buffer, so that the runner's state block stays bounded too.
  out_state_size_ = CheckedBufferElements(max_batch_size(), n_outputs());
  // A negative size means the product was refused, so it must not reach StateSize or the memset
  // calls.
  if (out_state_size_ < 0 || !Allocate()) return false;
  std::vector<int32_t> ids;
  if (!CopyConnectionIds(config_.input_connection_ids, config_.n_input_connections, &ids)) {
    return false;
  }
  return SetInputConnectionIds(std::move(ids));
}

// Meaningful only after AllocateRecurrent has set the size. With a batch of 3 and 10 outputs, 30
// floats take 120 bytes, and (120 + 15) / 16 * 16 gives 128.
int64_t RecurrentLayer::StateSize() const {
  const int64_t bytes = out_state_size_ * static_cast<int64_t>(sizeof(float));
  return (bytes + 15) / 16 * 16;
}

// The memory stays the caller's and must hold out_state_size_ floats, as it is zeroed at once. The
// output buffer is cleared too, so allocation has to come first.
void RecurrentLayer::SetState(float* state) {
  out_state_ = state;
  ResetState();
}

void RecurrentLayer::ResetState() {
  if (out_state_ != nullptr) {
    std::memset(out_state_, 0, static_cast<size_t>(out_state_size_) * sizeof(float));
  }
  const int64_t outputs = int64_t{buffer_frames()} * max_batch_size() * n_outputs();
  if (outputs > 0) {
    std::memset(GetOutputBuffer(), 0, static_cast<size_t>(outputs) * sizeof(float));
  }
}

// The index is checked before any pointer is formed from it. With 10 outputs, entry 2 owns floats
// 20 to 29 of the state and of each frame's block; other entries are untouched.
void RecurrentLayer::ResetState(int32_t batch_index) {
  if (!(0 <= batch_index)) ::base::FatalLogEntry(__FILE__, __LINE__, "0 <= index");
  if (!(max_batch_size() > batch_index)) {
    ::base::FatalLogEntry(__FILE__, __LINE__, "max_batch_size_ > index");
  }
  const size_t row_bytes = static_cast<size_t>(n_outputs()) * sizeof(float);
  if (out_state_ != nullptr) {
    std::memset(out_state_ + int64_t{batch_index} * n_outputs(), 0, row_bytes);
  }
  for (int32_t t = 0; t < buffer_frames(); ++t) {
    std::memset(OutputBlock(t) + int64_t{batch_index} * n_outputs(), 0, row_bytes);
  }
}

// Blocks are spaced by max_batch_size, not by the current batch count, so a smaller batch leaves
// the layout unchanged. With a batch of 3 and 10 outputs, frame 1 starts at float 30.
float* RecurrentLayer::OutputBlock(int32_t frame) {
  return GetOutputBuffer() + static_cast<int64_t>(frame) * max_batch_size() * n_outputs();
}

void RecurrentLayer::CheckActivation() const {
  if (!ComputedActivation(config_.activation)) {
    ::base::FatalLogEntry(__FILE__, __LINE__, kActivationCondition);
  }
}

void RecurrentLayer::ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active,
                                  int32_t shard, int32_t num_shards, int32_t frame,
                                  ComputeHook* hook) {
  // The state slice comes from the runner; computing before it is handed
  // over is a fault of the caller.
  CHECK(out_state_ != nullptr);
  switch (stage) {
    case 0:
      AffineStage(batch_count, active, shard, num_shards, frame, hook);
      break;
    case 1:
      StateUpdateStage(batch_count, active, shard, num_shards, frame);
      break;
    default:
      LOG(FATAL) << "Unexpected stage index: " << stage;
  }
}

void RecurrentLayer::StateUpdateStage(int32_t batch_count, const int32_t* active,
                                      int32_t shard, int32_t num_shards, int32_t frame) {
  // Each shard takes whole batch entries, so no two shards write the same state row.
  const ShardRange entries = ShardRows(batch_count, shard, num_shards);
  const float* output = OutputBlock(frame);
  const size_t row_bytes = static_cast<size_t>(n_outputs()) * sizeof(float);
  for (int32_t b = entries.begin; b < entries.begin + entries.count; ++b) {
    // Skipping the copy is what preserves an inactive entry's state, as stage 0 has still written
    // products into its output row.
    if (active[b] == 0) continue;
    const int64_t row = int64_t{b} * n_outputs();
    if (row_bytes > 0) std::memcpy(out_state_ + row, output + row, row_bytes);
  }
}

FloatRecurrentLayer::FloatRecurrentLayer(const RecurrentLayerConfig& config,
                                         int32_t max_batch_size, ConnectionList connections,
                                         int32_t layer_mode, int32_t frames, int32_t id)
    : RecurrentLayer(config, max_batch_size, std::move(connections), layer_mode, frames, id) {}

// Pairs the i-th connection id with the i-th matrix. The map stores pointers into the record,
// another reason it must stay alive and unmoved.
bool FloatRecurrentLayer::AllocateFloatRecurrent() {
  if (!AllocateRecurrent()) return false;
  for (int i = 0; i < config_.n_input_connections; ++i) {
    if (!weights_.Set(config_.input_connection_ids[i], &config_.weight_matrices[i])) return false;
  }
  return true;
}

std::unique_ptr<Layer> FloatRecurrentLayer::Create(const RecurrentLayerConfig& config,
                                                   int32_t max_batch_size,
                                                   ConnectionList connections,
                                                   int32_t layer_mode, int32_t frames,
                                                   int32_t id) {
  if (!RecurrentRecordUsable(config, id, TYPE_FLOAT)) return nullptr;
  // The constructor is private, which rules out make_unique; the nothrow form turns a failed
  // allocation into the null tested below.
  std::unique_ptr<FloatRecurrentLayer> layer(new (std::nothrow) FloatRecurrentLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id));
  if (layer == nullptr || !layer->AllocateFloatRecurrent()) {
    LOG(ERROR) << "Unable to allocate the buffers of recurrent layer " << id << ".";
    return nullptr;
  }
  return layer;
}

// Shards split the output columns, and each covers all batch rows within its own columns. The
// order matters: biases are copied in first, then products are added to them.
void FloatRecurrentLayer::AffineStage(int32_t batch_count, const int32_t* active, int32_t shard,
                                      int32_t num_shards, int32_t frame, ComputeHook* hook) {
  CheckActivation();
  const ShardRange share = ShardRows(n_outputs(), shard, num_shards);
  // With more shards than columns, such as 3 outputs over 4 shards, some shard has nothing to do.
  if (share.count == 0) return;
  const ColumnSlice columns{share.begin, share.count};
  float* output = OutputBlock(frame);
  CopyBiasesToActiveRows(config_.biases, columns, n_outputs(), batch_count, active, output);
  const int64_t input_offset = static_cast<int64_t>(frame) * max_batch_size() * n_inputs();
  for (const DeliveredInput& input : delivered_inputs()) {
    const MatrixField* const* weights = weights_.Find(input.connection_id);
    // An input without a matrix under its connection id adds nothing to the output.
    if (weights == nullptr) continue;
    AddFloatProduct(**weights, input.data + input_offset, n_inputs(), columns, n_outputs(),
                    batch_count, output, hook, input.connection_id, 14);
  }
  // No frame offset is applied, because out_state_ holds a single frame: the previous one
  // computed. The -1 stands where an input product passes its connection id.
  AddFloatProduct(*config_.recurrent_weight_matrix, out_state_, n_outputs(), columns,
                  n_outputs(), batch_count, output, hook, -1, 15);
  // Clamping has to follow the last product. A bias of 1 with products -3 and 4 gives 2, whereas
  // clamping before the 4 was added would give 4.
  if (config_.activation == RECTIFIED_LINEAR) {
    ClampSliceAtZero(columns, n_outputs(), batch_count, output);
  }
}

std::unique_ptr<Layer> FloatRecurrentLayerFactory::Create(const RecurrentLayerConfig& config,
                                                          int32_t max_batch_size,
                                                          ConnectionList connections,
                                                          int32_t layer_mode, int32_t frames,
                                                          int32_t id) const {
  return FloatRecurrentLayer::Create(config, max_batch_size, std::move(connections), layer_mode,
                                     frames, id);
}

// Looks at the weight type alone; the rest of the record is checked in Create, which may still
// return null.
bool FloatRecurrentLayerFactory::Matches(const RecurrentLayerConfig& config) const {
  return config.weight_type == TYPE_FLOAT;
}

}  // namespace qel
