// Long short-term memory layers: for every frame and active batch entry a
// cell state c and an output state h are updated from the layer's inputs x
// and the previous output, with peephole connections p:
//   i = sigmoid(x Wi + h Ri + p_i . c + b_i)
//   f = 1 - i (coupled gates), else sigmoid(x Wf + h Rf + p_f . c + b_f)
//   c = f . c + i . tanh(x Wc + h Rc + b_c), clipped to +-cell_limit when > 0
//   o = sigmoid(x Wo + h Ro + p_o . c + b_o)
//   m = o . tanh(c);  h = m P + output_biases (projection), else m
// The gate pre-activations of an entry are one row of n_cells-wide slots:
// output, cell, forget, input; with coupled gates output, cell, input.
//
// Stage 0 computes the gates, the new c and m (into the output slot) for
// this shard's cells; stage 1 computes h for this shard's outputs and writes
// the layer's output. Inactive entries keep their states and output rows.
// Both states live in the runner's state block.
//
// Records are checked when the layer is created; a record the layer cannot
// run makes its factory give back no layer.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_LSTM_LAYER_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_LSTM_LAYER_H_

#include <cstdint>

#include "speech/qel/engines/net/impl/aligned_floats.h"
#include "speech/qel/engines/net/impl/connection_list.h"
#include "speech/qel/engines/net/impl/dnn_stages.h"
#include "speech/qel/engines/net/impl/layer.h"
#include "speech/qel/engines/net/lstm_layer_config.h"
#include "speech/qel/utils/matrix_view.h"

namespace qel {

// True when an LSTM record can be run with matrices of `storage`: every
// width at least 1, no more outputs than cells without a projection, every
// matrix the stages read present, of `storage` and of its full size, and
// the biases present; otherwise logs why and returns false.
bool LstmRecordUsable(const LstmLayerConfig &config, int32_t id, StorageType storage);

// The gates in the order their products are added, with their codes for a
// compute hook (the recurrent products report 4 + the code).
enum LstmGate : int32_t { kOutputGate = 0, kCellGate = 1, kForgetGate = 2, kInputGate = 3 };
constexpr int32_t kLstmGates = 4;

class LstmLayer : public Layer {
 public:
  bool HasState() const override { return true; }
  int64_t StateSize() const override;
  void SetState(float *state) override;
  void ResetState() override;
  void ResetState(int32_t batch_index) override;
  int32_t NumStages() const override { return 2; }
  void ComputeStage(int32_t stage, int32_t batch_count, const int32_t *active, int32_t shard,
                    int32_t num_shards, int32_t frame, ComputeHook *hook) override;

  int32_t NumGateUnits() const { return num_gates_ * n_cells_; }
  int32_t n_cells() const { return n_cells_; }
  // Read access for tests.
  const float *cell_state() const { return cell_state_; }
  const float *out_state() const { return out_state_; }

 protected:
  LstmLayer(const LstmLayerConfig &config, int32_t max_batch_size, ConnectionList connections,
            int32_t layer_mode, int32_t frames, int32_t id);
  // The output buffer, the gate buffers and the input ids; false when a
  // size is beyond the engine's buffer cap or memory runs out.
  bool AllocateLstm();

  virtual void CellStage(int32_t batch_count, const int32_t *active, int32_t shard,
                         int32_t num_shards, int32_t frame, ComputeHook *hook) = 0;
  virtual void OutputStage(int32_t batch_count, const int32_t *active, int32_t shard,
                           int32_t num_shards, int32_t frame, ComputeHook *hook) = 0;

  // The gates present, in product order: output, cell, forget (without
  // coupling), input. Slot i of a gate row holds gates()[i].
  int32_t num_gates() const { return num_gates_; }
  LstmGate GateOfSlot(int32_t slot) const;
  // The cells `cells` of gate slot `slot` over batch-count rows.
  MatrixView GateSlot(int32_t slot, int32_t batch_count, ColumnSlice cells);
  // Columns `columns` of a max_batch_size x `width` buffer over
  // batch-count rows.
  static MatrixView RowsOf(float *buffer, int32_t width, int32_t batch_count, ColumnSlice columns);
  const float *InputBlock(const DeliveredInput &input, int32_t frame) const;

  // Gate pre-activations <- the input biases, for the active entries.
  void CopyGateBiases(int32_t batch_count, const int32_t *active, ColumnSlice cells);
  // From the gate pre-activations (biases and products added) on: the gates
  // with their peepholes (`forget_peephole` unused with coupling), the new
  // cell state, clipping, and the cell outputs into the output slot, for
  // `cells`; inactive entries' cell states are kept.
  void UpdateCells(int32_t batch_count, const int32_t *active, ColumnSlice cells,
                   const float *input_peephole, const float *forget_peephole,
                   const float *output_peephole, ComputeHook *hook);
  // Stage 1 around the computation of h[:, outputs]: the inactive entries'
  // output states are saved before, restored after, and the active
  // entries' h rows written to the output of `frame`.
  void SaveInactiveOutputStates(int32_t batch_count, const int32_t *active, ColumnSlice outputs);
  void AddOutputBiases(int32_t batch_count, const int32_t *active, ColumnSlice outputs);
  // h[:, outputs] = m[:, outputs] (no projection).
  void CopyCellOutputs(int32_t batch_count, ColumnSlice outputs);
  void WriteOutputs(int32_t batch_count, const int32_t *active, ColumnSlice outputs, int32_t frame);

  const LstmLayerConfig &config_;
  const int32_t n_cells_;
  const int32_t num_gates_;
  const bool couple_input_forget_gates_;
  float *cell_state_ = nullptr;  // [max_batch_size][n_cells] in the state block
  float *out_state_ = nullptr;   // [max_batch_size][n_outputs] in the state block
  AlignedFloats saved_cell_state_;
  AlignedFloats saved_out_state_;
  AlignedFloats gates_;  // [max_batch_size][NumGateUnits]
  AlignedFloats cell_input_;
  AlignedFloats forget_gate_;
  AlignedFloats input_gate_;
  AlignedFloats output_gate_;

 private:
  int64_t CellStateBytes() const;
  int64_t OutStateBytes() const;
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_LSTM_LAYER_H_
