// The LSTM layer with float weights. Stage 0 splits the cells over the
// shards (each shard computes its cells in every gate slot), stage 1 the
// outputs; stage 1 reads the cell outputs of every shard, which stage 0 has
// finished for all of them. With a compute hook the range of every product
// is reported: codes 0 to 3 for the input products of the output, cell,
// forget and input gates (with the connection id), 4 to 7 for the recurrent
// ones (id -1), 8 to 10 for the input, forget and output peephole terms, 11
// for the projection.
//
// The class serves both builds: its float operations pick their vector or
// portable form per call.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_FLOAT_LSTM_LAYER_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_FLOAT_LSTM_LAYER_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/qel/engines/net/impl/connection_list.h"
#include "speech/qel/engines/net/impl/layer_factory.h"
#include "speech/qel/engines/net/impl/lstm_layer.h"
#include "speech/qel/engines/net/lstm_layer_config.h"
#include "speech/qel/engines/net/matrix_field.h"

namespace qel {

class FloatLstmLayer : public LstmLayer {
 public:
  // The layer for `config`, or null (logged) when the record cannot be run
  // or memory runs out.
  static std::unique_ptr<Layer> Create(const LstmLayerConfig &config, int32_t max_batch_size,
                                       ConnectionList connections, int32_t layer_mode,
                                       int32_t frames, int32_t id);

 protected:
  FloatLstmLayer(const LstmLayerConfig &config, int32_t max_batch_size, ConnectionList connections,
                 int32_t layer_mode, int32_t frames, int32_t id);
  bool AllocateFloatLstm();
  void CellStage(int32_t batch_count, const int32_t *active, int32_t shard, int32_t num_shards,
                 int32_t frame, ComputeHook *hook) override;
  void OutputStage(int32_t batch_count, const int32_t *active, int32_t shard, int32_t num_shards,
                   int32_t frame, ComputeHook *hook) override;

 private:
  // The input weights of one connection, by gate slot.
  struct ConnectionWeights {
    int32_t connection_id;
    const MatrixField *slots[kLstmGates];
  };
  const ConnectionWeights *WeightsOf(int32_t connection_id) const;
  // gates[slot][:, cells] += rows x weights (`inner` x n_cells logical).
  void AddGateProduct(int32_t slot, const MatrixField &weights, const float *rows, int32_t inner,
                      int32_t batch_count, ColumnSlice cells, ComputeHook *hook, int32_t code,
                      int32_t connection_id);

  std::vector<ConnectionWeights> weights_;         // ascending connection id
  const MatrixField *recurrent_[kLstmGates] = {};  // by gate slot
};

// weight_type 0, priority 10.
class FloatLstmLayerFactory : public LayerFactory<LstmLayerConfig> {
 public:
  std::unique_ptr<Layer> Create(const LstmLayerConfig &config, int32_t max_batch_size,
                                ConnectionList connections, int32_t layer_mode, int32_t frames,
                                int32_t id) const override;
  bool Matches(const LstmLayerConfig &config) const override;
  int32_t Priority() const override { return 10; }
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_FLOAT_LSTM_LAYER_H_
