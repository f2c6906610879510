/*
 * Runs an LSTM layer on float weights, with matrix views that confine each shard to its own cells
 * or outputs. Create checks the record, builds the layer and fills tables of weight pointers by
 * gate slot, which the stages then walk. For each frame CellStage sums biases, input products and
 * recurrent products into the gate slots and calls UpdateCells; OutputStage turns the cell outputs
 * into the new out_state_ and passes it to WriteOutputs. Every shard must finish CellStage before
 * any starts OutputStage, which overwrites the state that CellStage reads.
 */
#include "speech/qel/engines/net/impl/float_lstm_layer.h"

#include <new>
#include <utility>

#include "base/logging.h"
#include "speech/qel/engines/net/impl/connection_table.h"
#include "speech/qel/engines/net/impl/shard_range.h"
#include "speech/qel/utils/matrix_ops.h"

namespace qel {

FloatLstmLayer::FloatLstmLayer(const LstmLayerConfig &config, int32_t max_batch_size,
                               ConnectionList connections, int32_t layer_mode, int32_t frames,
                               int32_t id)
    : LstmLayer(config, max_batch_size, std::move(connections), layer_mode, frames, id) {}

// The tables keep pointers into the record rather than copies, so the record must outlive the
// layer.
bool FloatLstmLayer::AllocateFloatLstm() {
  if (!AllocateLstm()) return false;
  const LstmLayerConfig &c = config_;
  const bool coupled = couple_input_forget_gates_;
  recurrent_[0] = c.recurrent_to_output_weights_matrix;
  recurrent_[1] = c.recurrent_to_cell_weights_matrix;
  // With coupled gates slot 2 takes the input gate's weights and slot 3 stays null. The stages
  // dereference each slot below num_gates_, so that count must not exceed 3 for a coupled layer.
  recurrent_[2] =
      coupled ? c.recurrent_to_input_weights_matrix : c.recurrent_to_forget_weights_matrix;
  recurrent_[3] = coupled ? nullptr : c.recurrent_to_input_weights_matrix;
  for (int i = 0; i < c.n_input_connections; ++i) {
    // Same slot order as recurrent_, so one slot number picks the input and the recurrent weights
    // of the same gate.
    ConnectionWeights w{
        c.input_connection_ids[i],
        {&c.input_to_output_weight_matrices[i], &c.input_to_cell_weight_matrices[i],
         coupled ? &c.input_to_input_weight_matrices[i] : &c.input_to_forget_weight_matrices[i],
         coupled ? nullptr : &c.input_to_input_weight_matrices[i]}};
    if (!InsertByConnectionId(&weights_, w)) return false;
  }
  return true;
}

std::unique_ptr<Layer> FloatLstmLayer::Create(const LstmLayerConfig &config, int32_t max_batch_size,
                                              ConnectionList connections, int32_t layer_mode,
                                              int32_t frames, int32_t id) {
  // The record is checked before anything is built from it, since the set-up indexes its arrays
  // without further tests. On refusal `connections` is destroyed with this call.
  if (!LstmRecordUsable(config, id, TYPE_FLOAT)) return nullptr;
  std::unique_ptr<FloatLstmLayer> layer(new (std::nothrow) FloatLstmLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id));
  if (layer == nullptr || !layer->AllocateFloatLstm()) {
    LOG(ERROR) << "Unable to allocate the buffers of LSTM layer " << id << ".";
    return nullptr;
  }
  return layer;
}

const FloatLstmLayer::ConnectionWeights *FloatLstmLayer::WeightsOf(int32_t connection_id) const {
  return FindByConnectionId(weights_, connection_id);
}

void FloatLstmLayer::AddGateProduct(int32_t slot, const MatrixField &weights, const float *rows,
                                    int32_t inner, int32_t batch_count, ColumnSlice cells,
                                    ComputeHook *hook, int32_t code, int32_t connection_id) {
  // Logically inner x n_cells; stored transposed, one row of `inner`
  // values per cell.
  MatrixView a{const_cast<float *>(weights.float_values()),
               n_cells_,
               inner,
               cells.begin,
               0,
               cells.count,
               inner};
  // `a` and `b` are operands only; the casts are there because the view takes a non-const pointer.
  MatrixView b{const_cast<float *>(rows), inner, batch_count, 0, 0, inner, batch_count};
  // The view covers just this shard's cells, the same slice as the stored rows taken in `a`: begin
  // 8 and count 8 pair rows 8 to 15 with columns 8 to 15. Shards with disjoint slices therefore
  // never add into the same element.
  MatrixView c = GateSlot(slot, batch_count, cells);
  const bool transposed = weights.layout == 1;
  if (hook != nullptr) {
    // The range covers this shard's slice only, so one product is reported once by each shard that
    // has cells.
    float range[2];
    MatMulAccumulate(transposed, &a, &b, &c, range);
    hook->Report(code, range, connection_id);
  } else {
    MatMulAccumulate(transposed, &a, &b, &c);
  }
}

void FloatLstmLayer::CellStage(int32_t batch_count, const int32_t *active, int32_t shard,
                               int32_t num_shards, int32_t frame, ComputeHook *hook) {
  const ShardRange share = ShardRows(n_cells_, shard, num_shards);
  if (share.count == 0 || batch_count <= 0) return;
  const ColumnSlice cells{share.begin, share.count};
  // The biases must come first: they set the starting value of each sum, and the products below
  // only add to it.
  CopyGateBiases(batch_count, active, cells);
  for (const DeliveredInput &input : delivered_inputs()) {
    const ConnectionWeights *weights = WeightsOf(input.connection_id);
    if (weights == nullptr) continue;
    for (int32_t slot = 0; slot < num_gates_; ++slot) {
      AddGateProduct(slot, *weights->slots[slot], InputBlock(input, frame), n_inputs(), batch_count,
                     cells, hook, GateOfSlot(slot), input.connection_id);
    }
  }
  // out_state_ still holds the outputs of the previously computed frame here. All n_outputs() of
  // them are read, whatever the shard. The reported code is the input product's plus 4, so the
  // cell gate gives 1 above and 5 here.
  for (int32_t slot = 0; slot < num_gates_; ++slot) {
    AddGateProduct(slot, *recurrent_[slot], out_state_, n_outputs(), batch_count, cells, hook,
                   4 + GateOfSlot(slot), -1);
  }
  const LstmLayerConfig &c = config_;
  // Runs once the sums are complete. A null forget peephole goes with coupled gates, where no slot
  // belongs to a forget gate.
  UpdateCells(batch_count, active, cells, c.input_gate_weights_matrix->float_values(),
              couple_input_forget_gates_ ? nullptr : c.forget_gate_weights_matrix->float_values(),
              c.output_gate_weights_matrix->float_values(), hook);
}

void FloatLstmLayer::OutputStage(int32_t batch_count, const int32_t *active, int32_t shard,
                                 int32_t num_shards, int32_t frame, ComputeHook *hook) {
  const ShardRange share = ShardRows(n_outputs(), shard, num_shards);
  if (share.count == 0 || batch_count <= 0) return;
  const ColumnSlice outputs{share.begin, share.count};
  // The steps below write whole columns of out_state_, rows of inactive entries included, so those
  // rows are saved before they are overwritten.
  SaveInactiveOutputStates(batch_count, active, outputs);
  if (config_.has_projection_matrix) {
    const MatrixField &projection = *config_.output_weights_matrix;
    // Logically n_cells x n_outputs, read for this shard's output columns.
    MatrixView a{const_cast<float *>(projection.float_values()),
                 n_outputs(),
                 n_cells_,
                 outputs.begin,
                 0,
                 outputs.count,
                 n_cells_};
    // Each projected output depends on every cell, so the view spans all cells instead of a
    // shard's share. By now slot 0 holds the cell outputs.
    MatrixView m = GateSlot(0, batch_count, ColumnSlice{0, n_cells_});
    MatrixView h = RowsOf(out_state_, n_outputs(), batch_count, outputs);
    const bool transposed = projection.layout == 1;
    if (hook != nullptr) {
      float range[2];
      MatMul(transposed, &a, &m, &h, range);
      hook->Report(11, range, -1);
    } else {
      MatMul(transposed, &a, &m, &h);
    }
    // Has to follow the product, which replaces the contents of `h` instead of adding to them.
    AddOutputBiases(batch_count, active, outputs);
  } else {
    CopyCellOutputs(batch_count, outputs);
  }
  WriteOutputs(batch_count, active, outputs, frame);
}

std::unique_ptr<Layer> FloatLstmLayerFactory::Create(const LstmLayerConfig &config,
                                                     int32_t max_batch_size,
                                                     ConnectionList connections, int32_t layer_mode,
                                                     int32_t frames, int32_t id) const {
  return FloatLstmLayer::Create(config, max_batch_size, std::move(connections), layer_mode, frames,
                                id);
}

bool FloatLstmLayerFactory::Matches(const LstmLayerConfig &config) const {
  // Looks at the weight type alone, so Create may still refuse a record that matches; the registry
  // then yields no layer and tries no other factory.
  return config.weight_type == TYPE_FLOAT;
}

}  // namespace qel
