/*
 * Runs a float convolution with max pooling over one frame at a time. A factory call checks the
 * record, builds the layer and allocates its buffers; only then can stages run. Control then
 * enters through ComputeStage, and data passes from the delivered inputs through three work
 * buffers to the output block of the frame. The work buffers have no frame dimension, so all
 * stages of one frame must finish before the next frame starts. Within a stage the shards write
 * separate parts, but a stage may read what several shards of the previous one wrote.
 */
#include "speech/qel/engines/net/impl/convolution_layer.h"

#include <new>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "speech/qel/engines/net/impl/connection_map.h"
#include "speech/qel/engines/net/impl/matrix_field_checks.h"
#include "speech/qel/engines/net/impl/shard_range.h"
#include "speech/qel/utils/matrix_ops.h"

namespace qel {
namespace {

bool AtLeastOne(const char* field, int32_t value, int32_t id) {
  if (value >= 1) return true;
  LOG(ERROR) << "Convolution layer " << id << ": " << field << " (" << value
             << ") is less than 1.";
  return false;
}

// The shapes agree as the stages read them: every window lies inside the
// summed input, and the pooled groups fill the output exactly.
bool ShapesAgree(const ConvolutionLayerConfig& c, int32_t id) {
  // Checked first, because the tests below divide by pooling_dimension and need positive sizes to
  // mean anything.
  if (!AtLeastOne("pooling_dimension", c.pooling_dimension, id) ||
      !AtLeastOne("filter_dimension", c.filter_dimension, id) ||
      !AtLeastOne("n_convolutions", c.n_convolutions, id) ||
      !AtLeastOne("n_filters", c.n_filters, id)) {
    return false;
  }
  if (c.n_convolutions % c.pooling_dimension != 0) {
    LOG(ERROR) << "Convolution layer " << id << ": n_convolutions (" << c.n_convolutions
               << ") is not a multiple of pooling_dimension (" << c.pooling_dimension << ").";
    return false;
  }
  // The last window starts at n_convolutions - 1. With n_inputs 40 and filter_dimension 8, 33
  // windows fit: window 32 covers values 32 to 39, and a 34th would read past the row.
  if (int64_t{c.n_convolutions} + c.filter_dimension - 1 > c.n_inputs) {
    LOG(ERROR) << "Convolution layer " << id << ": n_convolutions (" << c.n_convolutions
               << ") + filter_dimension (" << c.filter_dimension << ") - 1 exceeds n_inputs ("
               << c.n_inputs << ").";
    return false;
  }
  // With 33 windows, pooling_dimension 3 and 64 filters there are 11 groups, so n_outputs must be
  // 704.
  const int64_t outputs = int64_t{c.n_convolutions / c.pooling_dimension} * c.n_filters;
  if (outputs != c.n_outputs) {
    LOG(ERROR) << "Convolution layer " << id << ": n_outputs (" << c.n_outputs
               << ") differs from (n_convolutions / pooling_dimension) x n_filters (" << outputs
               << ").";
    return false;
  }
  return true;
}

// A view of whole rows: the row stride equals the width, and the block is declared just long
// enough to include the last row viewed.
MatrixView Rows(float* data, int32_t width, int32_t first_row, int32_t rows) {
  return MatrixView{data, width, first_row + rows, 0, first_row, width, rows};
}

}  // namespace

bool ConvolutionRecordUsable(const ConvolutionLayerConfig& config, int32_t id,
                             StorageType storage) {
  // The shapes come first so that the element count below is a product of two positive factors.
  if (!ShapesAgree(config, id)) return false;
  if (config.filter_matrix == nullptr) {
    LOG(ERROR) << "Convolution layer " << id << " has no filter matrix.";
    return false;
  }
  // Two int32 factors such as 65536 x 65536 do not fit an int32, hence the widening before the
  // product.
  const int64_t elements = int64_t{config.filter_dimension} * config.n_filters;
  if (!MatrixHoldsValues(config.filter_matrix, storage, elements)) {
    LOG(ERROR) << "Convolution layer " << id << ": the filter matrix does not hold "
               << StorageName(storage) << " values.";
    return false;
  }
  return true;
}

// config_ is a reference, so the record must outlive the layer. The constructor allocates none of
// the work buffers; AllocateConvolution has to succeed before a stage may run.
ConvolutionLayer::ConvolutionLayer(const ConvolutionLayerConfig& config, int32_t max_batch_size,
                                   ConnectionList connections, int32_t layer_mode,
                                   int32_t frames, int32_t id)
    : Layer(config.n_inputs, config.n_outputs, frames, layer_mode, max_batch_size, id),
      config_(config) {
  TakeConnections(std::move(connections));
}

bool ConvolutionLayer::AllocateConvolution() {
  // Sized in 64 bits and capped: nothing stored bounds n_inputs or the
  // window count, and an int32 product could wrap to a block smaller than
  // what the window stage writes.
  const int64_t summed = CheckedBufferElements(max_batch_size(), n_inputs());
  // One row for each window of each entry: a batch of 4 with 33 windows of 8 values takes 132
  // rows, 1056 floats.
  const int64_t patches =
      CheckedBufferElements(max_batch_size(), config_.n_convolutions, config_.filter_dimension);
  const int64_t responses =
      CheckedBufferElements(max_batch_size(), config_.n_convolutions, config_.n_filters);
  // The sizes are tested before anything is allocated, so a record over the cap costs no memory. A
  // failure later in the chain leaves the earlier buffers to be freed with the layer.
  if (summed < 0 || patches < 0 || responses < 0 || !Allocate() ||
      !summed_input_.Allocate(summed) || !patches_.Allocate(patches) ||
      !filter_output_.Allocate(responses)) {
    return false;
  }
  std::vector<int32_t> ids;
  if (!CopyConnectionIds(config_.input_connection_ids, config_.n_input_connections, &ids)) {
    return false;
  }
  return SetInputConnectionIds(std::move(ids));
}

void ConvolutionLayer::ComputeStage(int32_t stage, int32_t batch_count, const int32_t* active,
                                    int32_t shard, int32_t num_shards, int32_t frame,
                                    ComputeHook* hook) {
  // The input sum takes no active flags: it adds up the rows of inactive entries too, and the
  // later stages leave them out.
  switch (stage) {
    case 0:
      InputSumStage(batch_count, shard, num_shards, frame);
      break;
    case 1:
      WindowStage(batch_count, active, shard, num_shards);
      break;
    case 2:
      FilterStage(batch_count, active, shard, num_shards, hook);
      break;
    case 3:
      PoolingStage(batch_count, active, shard, num_shards, frame);
      break;
    default:
      LOG(FATAL) << "Unexpected stage index: " << stage;
  }
}

void ConvolutionLayer::InputSumStage(int32_t batch_count, int32_t shard, int32_t num_shards,
                                     int32_t frame) {
  const ShardRange columns = ShardRows(n_inputs(), shard, num_shards);
  if (columns.count == 0 || batch_count == 0) return;
  MatrixView sum{summed_input_.data(), n_inputs(), batch_count, columns.begin, 0, columns.count,
                 batch_count};
  // The buffer still holds the sum of the previous computation, and the inputs are added onto it.
  // With no delivered inputs the sum stays zero.
  MatrixZero(&sum);
  // Frame blocks lie max_batch_size rows apart, however few entries this computation has; the
  // summed input itself always starts at row 0.
  const int64_t offset = static_cast<int64_t>(frame) * max_batch_size() * n_inputs();
  // delivered_inputs() is in ascending connection id.
  for (const DeliveredInput& input : delivered_inputs()) {
    // The view wants a non-const pointer, hence the cast; the block serves only as an operand of
    // the addition.
    const MatrixView block{const_cast<float*>(input.data + offset), n_inputs(), batch_count,
                           columns.begin, 0, columns.count, batch_count};
    MatrixAdd(&sum, &block, &sum);
  }
}

void ConvolutionLayer::WindowStage(int32_t batch_count, const int32_t* active, int32_t shard,
                                   int32_t num_shards) {
  const int32_t windows = config_.n_convolutions;
  const int32_t length = config_.filter_dimension;
  const ShardRange positions = ShardRows(windows, shard, num_shards);
  for (int32_t b = 0; b < batch_count; ++b) {
    // The patch rows of an inactive entry keep their earlier contents, which is harmless to the
    // output because pooling skips that entry.
    if (active[b] == 0) continue;
    for (int32_t q = positions.begin; q < positions.begin + positions.count; ++q) {
      // One row of the summed input, starting at column q. It can reach into columns summed by
      // another shard, so the sum must be complete for all columns first.
      const MatrixView window{summed_input_.data(), n_inputs(), batch_count, q, b, length, 1};
      // Patch rows are grouped by entry: with 33 windows, window 5 of entry 2 goes to row 2 x 33 +
      // 5 = 71.
      MatrixView patch{patches_.data(), length, batch_count * windows, 0, b * windows + q,
                       length, 1};
      MatrixCopy(&window, &patch);
    }
  }
}

void ConvolutionLayer::AddBiasesToActiveRows(int32_t begin, int32_t end, const int32_t* active) {
  const int32_t n_filters = config_.n_filters;
  const MatrixView biases{config_.biases, n_filters, 1, 0, 0, n_filters, 1};
  for (int32_t r = begin; r < end; ++r) {
    // Undoes the row numbering of the patches: with 33 windows, row 71 belongs to entry 71 / 33 =
    // 2. The test is made per row because a shard's range may begin or end inside an entry.
    if (active[r / config_.n_convolutions] == 0) continue;
    MatrixView row = Rows(filter_output_.data(), n_filters, r, 1);
    MatrixAdd(&row, &biases, &row);
  }
}

void ConvolutionLayer::PoolingStage(int32_t batch_count, const int32_t* active, int32_t shard,
                                    int32_t num_shards, int32_t frame) {
  const int32_t n_filters = config_.n_filters;
  const int32_t pool = config_.pooling_dimension;
  const int32_t groups = config_.n_convolutions / pool;  // pooled rows per entry
  const ShardRange pooled = ShardRows(batch_count * groups, shard, num_shards);
  if (pooled.count == 0) return;
  // The frame block read as pooled rows of n_filters values: pooled row p
  // is group p mod groups of entry p / groups.
  float* output = GetOutputBuffer() + static_cast<int64_t>(frame) * max_batch_size() * n_outputs();
  MatrixView rows = Rows(output, n_filters, pooled.begin, pooled.count);
  // These zeros do two jobs: they are the outputs of inactive entries, and for active ones they
  // are the starting maximum, which gives the floor of 0.
  MatrixZero(&rows);
  for (int32_t p = pooled.begin; p < pooled.begin + pooled.count; ++p) {
    if (active[p / groups] == 0) continue;
    MatrixView row = Rows(output, n_filters, p, 1);
    for (int32_t j = 0; j < pool; ++j) {
      // Since groups x pool equals n_convolutions, p * pool lands on the right entry without
      // splitting p. With 11 groups of 3, pooled row 25 is group 3 of entry 2 and takes response
      // rows 75 to 77, which are windows 9 to 11 of that entry.
      const MatrixView response = Rows(filter_output_.data(), n_filters, p * pool + j, 1);
      MatrixElementwiseMax(&row, &response, &row);
    }
  }
}

FloatConvolutionLayer::FloatConvolutionLayer(const ConvolutionLayerConfig& config,
                                             int32_t max_batch_size, ConnectionList connections,
                                             int32_t layer_mode, int32_t frames, int32_t id)
    : ConvolutionLayer(config, max_batch_size, std::move(connections), layer_mode, frames, id) {}

std::unique_ptr<Layer> FloatConvolutionLayer::Create(const ConvolutionLayerConfig& config,
                                                     int32_t max_batch_size,
                                                     ConnectionList connections,
                                                     int32_t layer_mode, int32_t frames,
                                                     int32_t id) {
  if (!ConvolutionRecordUsable(config, id, TYPE_FLOAT)) return nullptr;
  // The nothrow form turns a failed allocation of the object into null, which the next test
  // handles together with failed buffers.
  std::unique_ptr<FloatConvolutionLayer> layer(new (std::nothrow) FloatConvolutionLayer(
      config, max_batch_size, std::move(connections), layer_mode, frames, id));
  if (layer == nullptr || !layer->AllocateConvolution()) {
    LOG(ERROR) << "Unable to allocate the buffers of convolution layer " << id << ".";
    return nullptr;
  }
  return layer;
}

void FloatConvolutionLayer::FilterStage(int32_t batch_count, const int32_t* active,
                                        int32_t shard, int32_t num_shards, ComputeHook* hook) {
  const int32_t length = config_.filter_dimension;
  const int32_t n_filters = config_.n_filters;
  // Shards are cut by row without regard to active, so the product also covers rows of inactive
  // entries; only the biases and the pooling look at the flags.
  const ShardRange rows = ShardRows(batch_count * config_.n_convolutions, shard, num_shards);
  if (rows.count == 0) return;
  const MatrixField& filter = *config_.filter_matrix;
  // Logically filter_dimension x n_filters; stored transposed, one row of
  // filter_dimension values per filter.
  const MatrixView f{const_cast<float*>(filter.float_values()), n_filters, length, 0, 0,
                     n_filters, length};
  const MatrixView x = Rows(patches_.data(), length, rows.begin, rows.count);
  MatrixView c = Rows(filter_output_.data(), n_filters, rows.begin, rows.count);
  if (hook != nullptr) {
    float range[2];
    MatMul(filter.layout == 1, &f, &x, &c, range);
    // Reported before the biases are added, so the range describes the bare products.
    hook->Report(13, range, -1);
  } else {
    MatMul(filter.layout == 1, &f, &x, &c);
  }
  AddBiasesToActiveRows(rows.begin, rows.begin + rows.count, active);
}

std::unique_ptr<Layer> FloatConvolutionLayerFactory::Create(const ConvolutionLayerConfig& config,
                                                            int32_t max_batch_size,
                                                            ConnectionList connections,
                                                            int32_t layer_mode, int32_t frames,
                                                            int32_t id) const {
  return FloatConvolutionLayer::Create(config, max_batch_size, std::move(connections), layer_mode,
                                       frames, id);
}

bool FloatConvolutionLayerFactory::Matches(const ConvolutionLayerConfig& config) const {
  // Only the weight type decides here. A matching record can still have unusable shapes, in which
  // case Create returns null.
  return config.weight_type == TYPE_FLOAT;
}

}  // namespace qel
