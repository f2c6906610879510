/*
 * Runs an LSTM whose weight matrices stay in uint8, multiplying them by inputs that are quantized
 * frame by frame. Create checks the record, then AllocateUint8Lstm sizes the scratch buffers and
 * gathers the weights by gate slot. For each frame CellStage sums biases, input products and
 * recurrent products into the gate slots and updates the cells; OutputStage then turns the cell
 * outputs into h in out_state_. The next frame's CellStage reads that h, so the two stages must
 * alternate in frame order.
 */
#include "speech/qel/engines/net/impl/uint8_lstm_layer.h"

#include <new>
#include <utility>

#include "base/logging.h"
#include "speech/qel/engines/net/impl/connection_table.h"
#include "speech/qel/utils/matrix_ops.h"

namespace qel {

// Keeps `quantization` by reference, so the back end must outlive the layer. The object is not
// usable until AllocateUint8Lstm has succeeded.
Uint8LstmLayer::Uint8LstmLayer(const LstmLayerConfig &config, int32_t max_batch_size,
                               ConnectionList connections, int32_t layer_mode, int32_t frames,
                               int32_t id, const QuantizationBackEnd &quantization)
    : LstmLayer(config, max_batch_size, std::move(connections), layer_mode, frames, id),
      quantization_(quantization) {}

bool Uint8LstmLayer::AllocateUint8Lstm() {
  if (!AllocateLstm()) return false;
  // The scratch sizes cover one frame of the largest batch, as both stages work on a single frame.
  // A negative count is a refused size and fails the allocation before any of these buffers is
  // requested.
  const int64_t inputs = CheckedBufferElements(max_batch_size(), n_inputs());
  const int64_t outputs = CheckedBufferElements(max_batch_size(), n_outputs());
  const int64_t cells = CheckedBufferElements(max_batch_size(), n_cells_);
  if (inputs < 0 || outputs < 0 || cells < 0 || !quantized_input_.Allocate(inputs) ||
      !quantized_out_state_.Allocate(outputs) || !quantized_cell_output_.Allocate(cells) ||
      !product_.Allocate(cells) || !cell_output_.Allocate(cells) || !DequantizePeepholes()) {
    return false;
  }
  const LstmLayerConfig &c = config_;
  const bool coupled = couple_input_forget_gates_;
  // The slot order is output, cell, then forget and input. With coupled gates there is no forget
  // matrix: the input weights take slot 2 and slot 3 stays empty. The connection weights below
  // must follow the same order, because AddGateProducts pairs both sets with the gate slots by
  // index.
  recurrent_[0] = Uint8WeightsOf(*c.recurrent_to_output_weights_matrix);
  recurrent_[1] = Uint8WeightsOf(*c.recurrent_to_cell_weights_matrix);
  recurrent_[2] = Uint8WeightsOf(coupled ? *c.recurrent_to_input_weights_matrix
                                         : *c.recurrent_to_forget_weights_matrix);
  if (!coupled) recurrent_[3] = Uint8WeightsOf(*c.recurrent_to_input_weights_matrix);
  // Without a projection this stays zeroed, and OutputStage tests the same flag before it calls
  // Project.
  if (c.has_projection_matrix) projection_ = Uint8WeightsOf(*c.output_weights_matrix);
  for (int i = 0; i < c.n_input_connections; ++i) {
    ConnectionWeights w{c.input_connection_ids[i], {}};
    w.slots[0] = Uint8WeightsOf(c.input_to_output_weight_matrices[i]);
    w.slots[1] = Uint8WeightsOf(c.input_to_cell_weight_matrices[i]);
    w.slots[2] = Uint8WeightsOf(coupled ? c.input_to_input_weight_matrices[i]
                                        : c.input_to_forget_weight_matrices[i]);
    if (!coupled) w.slots[3] = Uint8WeightsOf(c.input_to_input_weight_matrices[i]);
    // A failed insertion fails the whole allocation, so Create never returns a layer that lacks a
    // connection's weights.
    if (!InsertByConnectionId(&weights_, w)) return false;
  }
  return true;
}

bool Uint8LstmLayer::DequantizePeepholes() {
  // Expands one n_cells_-long uint8 vector with its own range. The matrix pointer is dereferenced
  // unchecked, so the record must have been accepted before.
  const auto expand = [this](const MatrixField *matrix, AlignedFloats *out) {
    if (!out->Allocate(n_cells_)) return false;
    quantization_.dequantize(matrix->uint8_values(), n_cells_, matrix->range_min, matrix->range_max,
                             out->data());
    return true;
  };
  // With coupled gates forget_peephole_ is never allocated, yet CellStage still passes its
  // pointer, so UpdateCells must not read it in that case.
  return expand(config_.input_gate_weights_matrix, &input_peephole_) &&
         (couple_input_forget_gates_ ||
          expand(config_.forget_gate_weights_matrix, &forget_peephole_)) &&
         expand(config_.output_gate_weights_matrix, &output_peephole_);
}

std::unique_ptr<Layer> Uint8LstmLayer::Create(const LstmLayerConfig &config, int32_t max_batch_size,
                                              ConnectionList connections, int32_t layer_mode,
                                              int32_t frames, int32_t id,
                                              const QuantizationBackEnd &quantization) {
  // Must come before the allocation, which dereferences the record's matrices without testing
  // them.
  if (!LstmRecordUsable(config, id, TYPE_UINT8)) return nullptr;
  std::unique_ptr<Uint8LstmLayer> layer(new (std::nothrow) Uint8LstmLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id, quantization));
  // On failure the unique_ptr frees the layer together with the buffers it had already obtained.
  if (layer == nullptr || !layer->AllocateUint8Lstm()) {
    LOG(ERROR) << "Unable to allocate the buffers of LSTM layer " << id << ".";
    return nullptr;
  }
  return layer;
}

// Returns null for a connection the record has no weights for; CellStage then leaves that input
// out of the sums.
const Uint8LstmLayer::ConnectionWeights *Uint8LstmLayer::WeightsOf(int32_t connection_id) const {
  return FindByConnectionId(weights_, connection_id);
}

void Uint8LstmLayer::AddGateProducts(const Uint8Weights *weights, const float *rows, int32_t inner,
                                     int32_t batch_count, const int32_t *active,
                                     uint8_t *quantized) {
  // The cast is there only because MatrixView takes a mutable pointer; the view is used for the
  // zero test alone. That test covers all batch_count rows, so a nonzero value in an inactive
  // entry is enough to prevent the skip.
  const MatrixView x{const_cast<float *>(rows), inner, batch_count, 0, 0, inner, batch_count};
  if (MatrixIsZero(&x)) return;
  float x_min, x_max;
  // Fills `quantized` and its range once, before the loop, so all gates share one quantization of
  // the rows. The percentile of 100 asks for the full range of values.
  quantization_.percentile_range(rows, batch_count * inner, 100.0f, batch_count, active, quantized,
                                 &x_min, &x_max);
  MatrixView product = RowsOf(product_.data(), n_cells_, batch_count, ColumnSlice{0, n_cells_});
  for (int32_t slot = 0; slot < num_gates_; ++slot) {
    const Uint8Weights &w = weights[slot];
    // product (batch-count rows of n_cells) = the quantized rows applied to
    // the weights (inner x n_cells, or stored by cell rows).
    quantization_.quantized_matmul(w.transposed, false, false, n_cells_, batch_count, inner,
                                   w.values, w.range_min, w.range_max, quantized, x_min, x_max,
                                   product_.data());
    MatrixView gate = GateSlot(slot, batch_count, ColumnSlice{0, n_cells_});
    // Adding in place keeps the biases and the products of earlier connections that the slot
    // already holds.
    MatrixAdd(&gate, &product, &gate);
  }
}

void Uint8LstmLayer::CellStage(int32_t batch_count, const int32_t *active, int32_t shard,
                               int32_t num_shards, int32_t frame, ComputeHook *hook) {
  // The quantization buffers are layer-wide: the whole stage runs on the
  // last shard, the one the runner computes on its own thread.
  if (shard != num_shards - 1 || batch_count <= 0) return;
  const ColumnSlice cells{0, n_cells_};
  // Has to come first: it sets the slots to the biases, and would wipe out products added before
  // it.
  CopyGateBiases(batch_count, active, cells);
  for (const DeliveredInput &input : delivered_inputs()) {
    const ConnectionWeights *weights = WeightsOf(input.connection_id);
    if (weights == nullptr) continue;
    // The connections can share quantized_input_, since AddGateProducts is done with it when it
    // returns.
    AddGateProducts(weights->slots, InputBlock(input, frame), n_inputs(), batch_count, active,
                    quantized_input_.data());
  }
  // An all-zero h (the first frame after a reset) adds no recurrent term.
  AddGateProducts(recurrent_, out_state_, n_outputs(), batch_count, active,
                  quantized_out_state_.data());
  // Runs after all products are in, because the gates need their complete sums before the cells
  // can change.
  UpdateCells(batch_count, active, cells, input_peephole_.data(), forget_peephole_.data(),
              output_peephole_.data(), nullptr);
}

void Uint8LstmLayer::Project(int32_t batch_count, const int32_t *active) {
  // By this time slot 0 holds the cell outputs, no longer a gate's sum, so Project may only run
  // after UpdateCells.
  MatrixView m = GateSlot(0, batch_count, ColumnSlice{0, n_cells_});
  MatrixView copy = RowsOf(cell_output_.data(), n_cells_, batch_count, ColumnSlice{0, n_cells_});
  // Packs the rows back to back, because the quantizer below takes a bare pointer and a count
  // rather than a view with a stride.
  MatrixCopy(&m, &copy);
  float m_min, m_max;
  quantization_.percentile_range(cell_output_.data(), batch_count * n_cells_, 100.0f, batch_count,
                                 active, quantized_cell_output_.data(), &m_min, &m_max);
  // h (batch-count rows of n_outputs) = the quantized cell outputs applied
  // to the projection (n_cells x n_outputs, or stored by output rows).
  quantization_.quantized_matmul(projection_.transposed, false, false, n_outputs(), batch_count,
                                 n_cells_, projection_.values, projection_.range_min,
                                 projection_.range_max, quantized_cell_output_.data(), m_min, m_max,
                                 out_state_);
}

void Uint8LstmLayer::OutputStage(int32_t batch_count, const int32_t *active, int32_t shard,
                                 int32_t num_shards, int32_t frame, ComputeHook *hook) {
  if (shard != num_shards - 1 || batch_count <= 0) return;
  const ColumnSlice outputs{0, n_outputs()};
  // Must precede the projection or the copy, both of which replace h; afterwards an inactive
  // entry's previous output would be lost.
  SaveInactiveOutputStates(batch_count, active, outputs);
  if (config_.has_projection_matrix) {
    Project(batch_count, active);
    // The biases follow the product because it overwrites out_state_ and would discard anything
    // added earlier.
    AddOutputBiases(batch_count, active, outputs);
  } else {
    // Without a projection the cell outputs themselves become h, limited to the first n_outputs()
    // columns.
    CopyCellOutputs(batch_count, outputs);
  }
  WriteOutputs(batch_count, active, outputs, frame);
}

std::unique_ptr<Layer> Uint8LstmLayerFactory::Create(const LstmLayerConfig &config,
                                                     int32_t max_batch_size,
                                                     ConnectionList connections, int32_t layer_mode,
                                                     int32_t frames, int32_t id) const {
  // The layer receives the factory's own back-end reference, so that object must outlive the
  // layers as well as the factory.
  return Uint8LstmLayer::Create(config, max_batch_size, std::move(connections), layer_mode, frames,
                                id, quantization_);
}

bool Uint8LstmLayerFactory::Matches(const LstmLayerConfig &config) const {
  return config.weight_type == TYPE_UINT8;
}

}  // namespace qel
