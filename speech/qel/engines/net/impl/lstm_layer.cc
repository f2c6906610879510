/*
 * Checks an LSTM record, allocates the layer's buffers and does the per-frame arithmetic on gates,
 * cells and outputs. LstmRecordUsable vets the matrices the stages read; AllocateLstm must succeed
 * before SetState, which clears the allocated buffers as well as the state block it is given.
 * ComputeStage then directs stage 0 to CellStage and stage 1 to OutputStage. The matrix steps work
 * on all rows of the batch, so rows of inactive entries are saved beforehand and put back
 * afterwards. Methods that take a ColumnSlice touch just those columns, which lets shards share
 * the buffers.
 */
#include "speech/qel/engines/net/impl/lstm_layer.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "speech/qel/utils/matrix_ops.h"

namespace qel {
namespace {

const char *StorageName(StorageType storage) { return storage == TYPE_UINT8 ? "uint8" : "float"; }

// A matrix the stages read: present, of `storage`, with `count` values.
bool MatrixUsable(const MatrixField *matrix, StorageType storage, int64_t count, int32_t id,
                  const char *name) {
  // The null test comes first because the remaining conditions read through the pointer. The count
  // must match exactly, so a matrix that is too long is refused too.
  if (matrix == nullptr || matrix->storage_type() != storage || matrix->values() == nullptr ||
      static_cast<int64_t>(matrix->value_count()) != count) {
    LOG(ERROR) << "LSTM layer " << id << ": " << name << " does not hold " << count << " "
               << StorageName(storage) << " values.";
    return false;
  }
  return true;
}

bool MatrixArrayUsable(const MatrixField *matrices, int32_t n, StorageType storage, int64_t count,
                       int32_t id, const char *name) {
  for (int32_t i = 0; i < n; ++i) {
    // A missing array is passed on as a missing matrix, so it fails with the same log entry. With
    // n of 0 nothing is read and a null array is accepted.
    if (!MatrixUsable(matrices == nullptr ? nullptr : &matrices[i], storage, count, id, name)) {
      return false;
    }
  }
  return true;
}

bool WidthsUsable(const LstmLayerConfig &c, int32_t id) {
  if (c.n_inputs < 1 || c.n_outputs < 1 || c.n_cells < 1) {
    LOG(ERROR) << "LSTM layer " << id << " needs at least one input, output and cell ("
               << c.n_inputs << " inputs, " << c.n_outputs << " outputs, " << c.n_cells
               << " cells).";
    return false;
  }
  // Without a projection the outputs are the first n_outputs cell outputs, copied by
  // CopyCellOutputs. With 10 outputs and 8 cells that copy would run on into the columns of the
  // next gate slot.
  if (!c.has_projection_matrix && c.n_outputs > c.n_cells) {
    LOG(ERROR) << "LSTM layer " << id << " has " << c.n_outputs << " outputs but only " << c.n_cells
               << " cells and no projection.";
    return false;
  }
  return true;
}

}  // namespace

// Tells whether the stages can read this record's weights as `storage`. The && chain stops at the
// first unusable matrix, so a single one is logged. Forget-gate matrices are not looked at when
// the gates are coupled, as the forget gate is then derived from the input gate.
bool LstmRecordUsable(const LstmLayerConfig &c, int32_t id, StorageType storage) {
  if (!(c.version > 1)) {
    LOG(ERROR) << "config_.version > 1";
    return false;
  }
  if (!WidthsUsable(c, id)) return false;
  const bool coupled = c.couple_input_forget_gates;
  const int32_t n = c.n_input_connections;
  // Widened before multiplying: 65536 inputs x 65536 cells is 2^32, which does not fit in 32 bits.
  const int64_t inputs = int64_t{c.n_inputs} * c.n_cells;
  const int64_t recurrent = int64_t{c.n_outputs} * c.n_cells;
  const bool usable =
      MatrixArrayUsable(c.input_to_input_weight_matrices, n, storage, inputs, id,
                        "input_to_input_weight_matrices") &&
      (coupled || MatrixArrayUsable(c.input_to_forget_weight_matrices, n, storage, inputs, id,
                                    "input_to_forget_weight_matrices")) &&
      MatrixArrayUsable(c.input_to_cell_weight_matrices, n, storage, inputs, id,
                        "input_to_cell_weight_matrices") &&
      MatrixArrayUsable(c.input_to_output_weight_matrices, n, storage, inputs, id,
                        "input_to_output_weight_matrices") &&
      MatrixUsable(c.recurrent_to_input_weights_matrix, storage, recurrent, id,
                   "recurrent_to_input_weights_matrix") &&
      (coupled || MatrixUsable(c.recurrent_to_forget_weights_matrix, storage, recurrent, id,
                               "recurrent_to_forget_weights_matrix")) &&
      MatrixUsable(c.recurrent_to_cell_weights_matrix, storage, recurrent, id,
                   "recurrent_to_cell_weights_matrix") &&
      MatrixUsable(c.recurrent_to_output_weights_matrix, storage, recurrent, id,
                   "recurrent_to_output_weights_matrix") &&
      MatrixUsable(c.input_gate_weights_matrix, storage, c.n_cells, id,
                   "input_gate_weights_matrix") &&
      (coupled || MatrixUsable(c.forget_gate_weights_matrix, storage, c.n_cells, id,
                               "forget_gate_weights_matrix")) &&
      MatrixUsable(c.output_gate_weights_matrix, storage, c.n_cells, id,
                   "output_gate_weights_matrix") &&
      (!c.has_projection_matrix ||
       MatrixUsable(c.output_weights_matrix, storage, recurrent, id, "output_weights_matrix"));
  if (!usable) return false;
  if (c.input_biases == nullptr || (c.has_projection_matrix && c.output_biases == nullptr)) {
    LOG(ERROR) << "LSTM layer " << id << " lacks its biases.";
    return false;
  }
  return true;
}

LstmLayer::LstmLayer(const LstmLayerConfig &config, int32_t max_batch_size,
                     ConnectionList connections, int32_t layer_mode, int32_t frames, int32_t id)
    : Layer(config.n_inputs, config.n_outputs, frames, layer_mode, max_batch_size, id),
      config_(config),
      n_cells_(config.n_cells),
      num_gates_(config.couple_input_forget_gates ? 3 : 4),
      couple_input_forget_gates_(config.couple_input_forget_gates) {
  TakeConnections(std::move(connections));
  CHECK(0 < max_batch_size);
}

// Does the part of construction that can fail, and reports it by returning false. A layer for
// which this returned false must not be used, since some of its buffers may be missing.
bool LstmLayer::AllocateLstm() {
  if (!Allocate()) return false;
  const int64_t cells = CheckedBufferElements(max_batch_size(), n_cells_);
  const int64_t outputs = CheckedBufferElements(max_batch_size(), n_outputs());
  const int64_t gates = CheckedBufferElements(max_batch_size(), num_gates_, n_cells_);
  // A negative count is how CheckedBufferElements refuses a size, so it has to be caught before it
  // reaches Allocate.
  if (cells < 0 || outputs < 0 || gates < 0) return false;
  if (!saved_cell_state_.Allocate(cells) || !saved_out_state_.Allocate(outputs) ||
      !gates_.Allocate(gates) || !cell_input_.Allocate(cells) || !forget_gate_.Allocate(cells) ||
      !input_gate_.Allocate(cells) || !output_gate_.Allocate(cells)) {
    return false;
  }
  std::vector<int32_t> ids;
  // Copying the ids may throw, and the exception is turned into the same false result as the other
  // failures.
  try {
    ids.assign(config_.input_connection_ids,
               config_.input_connection_ids + config_.n_input_connections);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return SetInputConnectionIds(std::move(ids));
}

// Each part is rounded up to 16 bytes. The sizes were capped when the
// buffers of the same shape were allocated.
int64_t LstmLayer::CellStateBytes() const {
  // For a batch of 1 and 5 cells: 20 bytes, plus 15 is 35, divided by 16 gives 2, so 32 bytes.
  return (int64_t{max_batch_size()} * n_cells_ * 4 + 15) / 16 * 16;
}

int64_t LstmLayer::OutStateBytes() const {
  return (int64_t{max_batch_size()} * n_outputs() * 4 + 15) / 16 * 16;
}

int64_t LstmLayer::StateSize() const { return CellStateBytes() + OutStateBytes(); }

// Takes a block of at least StateSize() bytes and keeps pointers into it, so it must outlive the
// computations. Cell state comes first and output state follows after its rounding: with 32 bytes
// of cell state, out_state_ starts at float 8. The block's previous contents are wiped.
void LstmLayer::SetState(float *state) {
  cell_state_ = state;
  out_state_ = state + CellStateBytes() / static_cast<int64_t>(sizeof(float));
  ResetState();
}

// Clears the state of the whole batch, and needs SetState to have been called. The saved copies go
// too, so no old row can be restored from them.
void LstmLayer::ResetState() {
  CHECK(out_state_ != nullptr);
  const size_t cells = static_cast<size_t>(max_batch_size()) * n_cells_;
  const size_t outputs = static_cast<size_t>(max_batch_size()) * n_outputs();
  std::memset(cell_state_, 0, cells * sizeof(float));
  std::memset(out_state_, 0, outputs * sizeof(float));
  std::memset(saved_cell_state_.data(), 0, cells * sizeof(float));
  std::memset(saved_out_state_.data(), 0, outputs * sizeof(float));
  // `outputs` already includes the batch size. buffer_frames() is used rather than frames(), so
  // frames the buffer holds beyond the current length are cleared as well.
  std::memset(GetOutputBuffer(), 0, static_cast<size_t>(buffer_frames()) * outputs * sizeof(float));
}

// Clears a single batch entry and leaves its neighbours' rows alone, so one stream can start
// afresh while others go on. The index is checked before it is used as an offset.
void LstmLayer::ResetState(int32_t index) {
  const int32_t max_batch_size_ = max_batch_size();
  CHECK(index >= 0);
  CHECK(index < max_batch_size_);
  const size_t cells = static_cast<size_t>(n_cells_);
  const size_t outputs = static_cast<size_t>(n_outputs());
  std::memset(cell_state_ + index * cells, 0, cells * sizeof(float));
  std::memset(out_state_ + index * outputs, 0, outputs * sizeof(float));
  std::memset(saved_cell_state_.data() + index * cells, 0, cells * sizeof(float));
  std::memset(saved_out_state_.data() + index * outputs, 0, outputs * sizeof(float));
  for (int32_t t = 0; t < frames(); ++t) {
    // Rows are ordered by frame, then by batch entry. With a batch of 4 and 3 outputs, entry 1 of
    // frame 2 starts at (2 * 4 + 1) * 3 = 27.
    float *row = GetOutputBuffer() + (static_cast<size_t>(t) * max_batch_size() + index) * outputs;
    std::memset(row, 0, outputs * sizeof(float));
  }
}

void LstmLayer::ComputeStage(int32_t stage, int32_t batch_count, const int32_t *active,
                             int32_t shard, int32_t num_shards, int32_t frame, ComputeHook *hook) {
  switch (stage) {
    case 0:
      CellStage(batch_count, active, shard, num_shards, frame, hook);
      break;
    case 1:
      OutputStage(batch_count, active, shard, num_shards, frame, hook);
      break;
    default:
      LOG(FATAL) << "Unexpected stage index: " << stage;
  }
}

// Coupled layers have three slots, with the input gate in slot 2 where the others keep the forget
// gate. Otherwise the slot number is the enum value itself.
LstmGate LstmLayer::GateOfSlot(int32_t slot) const {
  if (couple_input_forget_gates_ && slot == 2) return kInputGate;
  return static_cast<LstmGate>(slot);
}

// A view on the first batch_count rows, limited to the given columns. Nothing is copied, so
// writing through it changes the buffer.
MatrixView LstmLayer::RowsOf(float *buffer, int32_t width, int32_t batch_count,
                             ColumnSlice columns) {
  return MatrixView{buffer, width, batch_count, columns.begin, 0, columns.count, batch_count};
}

// A gate row holds the slots side by side, each n_cells_ wide. With 8 cells, slot 2 and the cells
// 4 to 7, the view covers columns 20 to 23.
MatrixView LstmLayer::GateSlot(int32_t slot, int32_t batch_count, ColumnSlice cells) {
  return RowsOf(gates_.data(), NumGateUnits(), batch_count,
                ColumnSlice{slot * n_cells_ + cells.begin, cells.count});
}

const float *LstmLayer::InputBlock(const DeliveredInput &input, int32_t frame) const {
  // Frames are spaced by max_batch_size(), not by the current batch count, so a smaller batch
  // still finds its frame in the same place. The product is formed in 64 bits.
  return input.data + static_cast<int64_t>(frame) * max_batch_size() * n_inputs();
}

// A shard's cells are one run within each slot but not across the row, hence one copy per slot:
// with 8 cells and a shard of cells 4 to 7, columns 4 to 7, 12 to 15 and so on.
void LstmLayer::CopyGateBiases(int32_t batch_count, const int32_t *active, ColumnSlice cells) {
  // input_biases is laid out as a gate row, slot by slot.
  for (int32_t slot = 0; slot < num_gates_; ++slot) {
    CopyBiasesToActiveRows(config_.input_biases,
                           ColumnSlice{slot * n_cells_ + cells.begin, cells.count}, NumGateUnits(),
                           batch_count, active, gates_.data());
  }
}

namespace {

// Copies the rows of the inactive entries from `from` to `to` (columns
// `columns` of buffers `width` wide).
void CopyInactiveRows(const float *from, float *to, int32_t width, int32_t batch_count,
                      const int32_t *active, ColumnSlice columns) {
  for (int32_t b = 0; b < batch_count; ++b) {
    if (active[b] != 0) continue;
    // MatrixView takes a non-const pointer, so the const of the source is cast away although it
    // serves just as the source of the copy.
    MatrixView source{
        const_cast<float *>(from), width, batch_count, columns.begin, b, columns.count, 1};
    MatrixView destination{to, width, batch_count, columns.begin, b, columns.count, 1};
    MatrixCopy(&source, &destination);
  }
}

// gate = sigmoid(peephole . c + pre-activation); hook code `code`.
void PeepholeGate(const float *peephole, ColumnSlice cells, const MatrixView &c,
                  const MatrixView &pre_activation, MatrixView gate, ComputeHook *hook,
                  int32_t code) {
  // The range is gathered when there is a hook to receive it, and describes the values before the
  // sigmoid. It covers this slice of cells, not the whole layer.
  if (hook != nullptr) {
    float range[2];
    MatrixRowwiseMulAdd(peephole + cells.begin, cells.count, &c, &pre_activation, &gate, range);
    hook->Report(code, range, -1);
  } else {
    MatrixRowwiseMulAdd(peephole + cells.begin, cells.count, &c, &pre_activation, &gate);
  }
  MatrixSigmoid(&gate, &gate);
}

}  // namespace

// Advances the cell state by one frame for a slice of cells and leaves the cell outputs in gate
// slot 0. In short, c = forget * c + input * tanh(slot 1), clipped, then slot 0 = output gate *
// tanh(c). The input and forget peepholes see the old c and the output peephole the new one, so
// the steps cannot be reordered.
void LstmLayer::UpdateCells(int32_t batch_count, const int32_t *active, ColumnSlice cells,
                            const float *input_peephole, const float *forget_peephole,
                            const float *output_peephole, ComputeHook *hook) {
  CopyInactiveRows(cell_state_, saved_cell_state_.data(), n_cells_, batch_count, active, cells);
  MatrixView c = RowsOf(cell_state_, n_cells_, batch_count, cells);
  MatrixView input_gate = RowsOf(input_gate_.data(), n_cells_, batch_count, cells);
  MatrixView forget_gate = RowsOf(forget_gate_.data(), n_cells_, batch_count, cells);
  MatrixView cell_input = RowsOf(cell_input_.data(), n_cells_, batch_count, cells);
  MatrixView output_gate = RowsOf(output_gate_.data(), n_cells_, batch_count, cells);
  MatrixView output_slot = GateSlot(0, batch_count, cells);
  // The input gate is in the last slot, which is 2 when the gates are coupled and 3 otherwise.
  PeepholeGate(input_peephole, cells, c, GateSlot(num_gates_ - 1, batch_count, cells), input_gate,
               hook, 8);
  if (couple_input_forget_gates_) {
    // An input gate of 0.25 gives a forget gate of 0.75. The forget peephole is not read on this
    // path.
    MatrixOneMinus(&input_gate, &forget_gate);
  } else {
    PeepholeGate(forget_peephole, cells, c, GateSlot(2, batch_count, cells), forget_gate, hook, 9);
  }
  MatrixView cell_slot = GateSlot(1, batch_count, cells);
  MatrixTanh(&cell_slot, &cell_input);
  MatrixElementwiseProduct(&input_gate, &cell_input, &cell_input);
  // Overwrites c in place, so both gates that depend on the old value must be finished by now.
  // With gates input 0.5 and forget 0.9, tanh 0.8 and c = 2, the sum below is 1.8 + 0.4 = 2.2.
  MatrixElementwiseProduct(&forget_gate, &c, &c);
  MatrixAdd(&c, &cell_input, &c);
  // A limit of 0 or below, or one that is not a number, clips nothing.
  const float limit = config_.cell_limit;
  if (limit > 0.0f) {
    // Clipping comes before the output gate, so its peephole and the tanh work on the limited
    // value: with a limit of 2, a cell at 2.2 enters them as 2.
    MatrixClampMax(&c, limit, &c);
    MatrixClampMin(&c, &c, -limit);
  }
  // Slot 0 still holds the output gate's pre-activation here. It has to be consumed before the
  // next step reuses the same columns for the cell outputs.
  PeepholeGate(output_peephole, cells, c, output_slot, output_gate, hook, 10);
  MatrixTanh(&c, &output_slot);
  MatrixElementwiseProduct(&output_gate, &output_slot, &output_slot);
  // Undoes the update for inactive entries. Their rows in slot 0 are not restored and hold
  // computed values, which WriteOutputs later keeps out of the output state.
  CopyInactiveRows(saved_cell_state_.data(), cell_state_, n_cells_, batch_count, active, cells);
}

// Has to run before the output state is overwritten for this frame, because WriteOutputs takes the
// inactive rows back from this copy.
void LstmLayer::SaveInactiveOutputStates(int32_t batch_count, const int32_t *active,
                                         ColumnSlice outputs) {
  CopyInactiveRows(out_state_, saved_out_state_.data(), n_outputs(), batch_count, active, outputs);
}

void LstmLayer::AddOutputBiases(int32_t batch_count, const int32_t *active, ColumnSlice outputs) {
  // The biases are a single row shared by the whole batch, so they are added row by row, and
  // inactive rows are passed over.
  MatrixView biases{config_.output_biases, n_outputs(), 1, outputs.begin, 0, outputs.count, 1};
  for (int32_t b = 0; b < batch_count; ++b) {
    if (active[b] == 0) continue;
    MatrixView row{out_state_, n_outputs(), batch_count, outputs.begin, b, outputs.count, 1};
    MatrixAdd(&row, &biases, &row);
  }
}

// The output step for a layer without projection: output j is cell output j, since slot 0 begins
// at column 0. Inactive rows are copied along with the rest and put right in WriteOutputs.
void LstmLayer::CopyCellOutputs(int32_t batch_count, ColumnSlice outputs) {
  MatrixView m = GateSlot(0, batch_count, outputs);
  MatrixView h = RowsOf(out_state_, n_outputs(), batch_count, outputs);
  MatrixCopy(&m, &h);
}

// Finishes a frame. Active entries have their new state copied to the output block; inactive ones
// get their saved state back, and their rows in the output block are left as they were.
void LstmLayer::WriteOutputs(int32_t batch_count, const int32_t *active, ColumnSlice outputs,
                             int32_t frame) {
  float *block = GetOutputBuffer() + static_cast<int64_t>(frame) * max_batch_size() * n_outputs();
  for (int32_t b = 0; b < batch_count; ++b) {
    MatrixView h{out_state_, n_outputs(), batch_count, outputs.begin, b, outputs.count, 1};
    if (active[b] != 0) {
      MatrixView out{block, n_outputs(), batch_count, outputs.begin, b, outputs.count, 1};
      MatrixCopy(&h, &out);
    } else {
      MatrixView saved{
          saved_out_state_.data(), n_outputs(), batch_count, outputs.begin, b, outputs.count, 1};
      MatrixCopy(&saved, &h);
    }
  }
}

}  // namespace qel
