/*
 * Builds a random but reproducible network of one to four layers from a seed, together with its
 * batch shape and input values. GenerateNetwork first draws the layer shapes, then settles the
 * widths between neighbours, then has AddLayer draw the weights and build the records, and last
 * draws the batch and its inputs. All draws come from one generator in a fixed order, so adding,
 * dropping or moving a draw changes what the same seed yields from there on. HandOffProducts and
 * Describe work from the finished shapes alone.
 */
#include "speech/qel/engines/net/impl/testing/generated_networks.h"

#include <algorithm>
#include <sstream>

#include "testing/lcg.h"
#include "speech/qel/engines/net/impl/testing/recurrent_convolution_test_records.h"
#include "speech/qel/engines/net/impl/testing/uint8_test_records.h"
#include "speech/qel/engines/net/layer_config.h"
#include "speech/qel/engines/net/storage_type.h"

namespace qel_testing {
namespace {

// Mostly small widths around the hand-off's depth bounds (8 and 2048), now
// and then one at or beyond the upper bound, but never two large ones in a
// row (a 2048 x 2048 matrix would make the emulated runs slow).
int32_t RandomWidth(osvi_testing::Lcg& lcg, int32_t previous = 1) {
  static const int32_t kSmall[] = {1, 3, 7, 8, 9, 16, 33, 40};
  // The test of `previous` comes first, so no draw is spent on a large width right after another
  // one. Otherwise one draw in twelve is large, split evenly between the last depth HandsOff
  // accepts and the first it rejects.
  if (previous < 2048 && lcg.Below(12) == 0) return lcg.Below(2) == 0 ? 2048 : 2049;
  return kSmall[lcg.Below(sizeof(kSmall) / sizeof(kSmall[0]))];
}

// The weights of one matrix of `rows` x `cols` logical values, as stored;
// they shrink with the depth so that outputs stay of order 1.
MatrixRecipe RandomMatrix(bool uint8, int32_t rows, int32_t cols, int32_t layout,
                        osvi_testing::Lcg& lcg) {
  return RandomWeightMatrix(uint8, rows, cols, layout, rows, lcg);
}

// Draws the part that both DNN kinds share: the biases first, then one n_inputs x n_outputs matrix
// per input connection. The id, minimum, maximum and matrix lists grow together, so index i means
// the same connection in each of them.
DnnRecipe BaseRecord(const GeneratedLayer& layer, const std::vector<int16_t>& input_ids,
                   osvi_testing::Lcg& lcg) {
  DnnRecipe d;
  d.n_inputs = layer.n_inputs;
  d.n_outputs = layer.n_outputs;
  d.activation = layer.activation;
  d.weight_type = layer.uint8 ? qel::TYPE_UINT8 : qel::TYPE_FLOAT;
  d.biases = RandomFloats(layer.n_outputs, -0.5f, 0.5f, lcg);
  for (int16_t id : input_ids) {
    d.input_connection_ids.push_back(id);
    d.weight_dot_input_min.push_back(0.0f);
    d.weight_dot_input_max.push_back(0.0f);
    d.weight_matrices.push_back(
        RandomMatrix(layer.uint8, layer.n_inputs, layer.n_outputs, layer.layout, lcg));
  }
  return d;
}

// Adds one n_inputs x n_cells matrix per connection to a single gate, in the order of the record's
// connection ids, and keeps the two range lists at the same length as the matrix list.
void AddLstmGateInputs(const GeneratedLayer& layer, size_t connections, LstmGateInputRecipe* gate,
                       osvi_testing::Lcg& lcg) {
  for (size_t i = 0; i < connections; ++i) {
    gate->matrices.push_back(
        RandomMatrix(layer.uint8, layer.n_inputs, layer.n_cells, layer.layout, lcg));
    gate->dot_input_min.push_back(0.0f);
    gate->dot_input_max.push_back(0.0f);
  }
}

// Draws a whole LSTM record. With coupled gates the forget gate has no weights of its own, so its
// input, recurrent and peephole matrices are all left out; these three omissions and the bias
// count must agree.
LstmRecipe LstmRecord(const GeneratedLayer& layer, const std::vector<int16_t>& input_ids,
                    osvi_testing::Lcg& lcg) {
  LstmRecipe l;
  l.n_inputs = layer.n_inputs;
  l.n_outputs = layer.n_outputs;
  l.n_cells = layer.n_cells;
  l.cell_limit = layer.cell_limit;
  l.has_projection_matrix = layer.projection;
  l.couple_input_forget_gates = layer.coupled;
  l.weight_type = layer.uint8 ? qel::TYPE_UINT8 : qel::TYPE_FLOAT;
  const int32_t gates = layer.coupled ? 3 : 4;
  // One bias per cell and gate in a single list: 8 cells give 24 values when coupled and 32
  // otherwise.
  l.input_biases = RandomFloats(size_t(gates) * layer.n_cells, -0.5f, 0.5f, lcg);
  l.output_biases = RandomFloats(layer.n_outputs, -0.5f, 0.5f, lcg);
  l.input_connection_ids = input_ids;
  AddLstmGateInputs(layer, input_ids.size(), &l.input_to_input, lcg);
  if (!layer.coupled) AddLstmGateInputs(layer, input_ids.size(), &l.input_to_forget, lcg);
  AddLstmGateInputs(layer, input_ids.size(), &l.input_to_cell, lcg);
  AddLstmGateInputs(layer, input_ids.size(), &l.input_to_output, lcg);
  // The recurrent matrices take the layer's outputs, not its cells, as their rows; with a
  // projection the two counts can differ. Each call draws a new matrix, so the order of the calls
  // below is part of what a seed means.
  const auto recurrent = [&] {
    return RandomMatrix(layer.uint8, layer.n_outputs, layer.n_cells, layer.layout, lcg);
  };
  // A peephole holds one weight per cell, a single column that reads the same transposed, so it
  // keeps layout 0 whatever the layer's layout.
  const auto peephole = [&] { return RandomMatrix(layer.uint8, layer.n_cells, 1, 0, lcg); };
  l.recurrent_to_input_weights_matrix = recurrent();
  if (!layer.coupled) l.recurrent_to_forget_weights_matrix = recurrent();
  l.recurrent_to_cell_weights_matrix = recurrent();
  l.recurrent_to_output_weights_matrix = recurrent();
  l.input_gate_weights_matrix = peephole();
  if (!layer.coupled) l.forget_gate_weights_matrix = peephole();
  l.output_gate_weights_matrix = peephole();
  if (layer.projection) {
    l.output_weights_matrix =
        RandomMatrix(layer.uint8, layer.n_cells, layer.n_outputs, layer.layout, lcg);
  }
  return l;
}

// Draws the weights for a shape that is already settled and wraps them in a layer record. The
// recurrent, convolution and LSTM kinds return early; the two DNN kinds share the base record
// drawn after them. `mode` is a copy, so the backward flag added here stays with this layer.
LayerRecipe AddLayer(const GeneratedLayer& layer, int16_t id, int32_t mode,
                   const std::vector<int16_t>& input_ids, std::vector<ConnectionRecipe> connections,
                   osvi_testing::Lcg& lcg) {
  if (layer.kind == LayerKind::kRecurrent) {
    const RandomRecurrentShape shape{layer.n_inputs, layer.n_outputs, layer.activation,
                                     layer.uint8,    layer.layout,    layer.recurrent_layout,
                                     input_ids};
    if (layer.last_to_first) mode |= qel::kFramesLastToFirst;
    return RecurrentLayer(RandomRecurrentRecipe(shape, lcg), id, mode, std::move(connections));
  }
  if (layer.kind == LayerKind::kConvolution) {
    const RandomConvolutionShape shape{layer.n_inputs,       layer.filter_dimension,
                                       layer.n_filters,      layer.n_convolutions,
                                       layer.pooling_dimension, layer.uint8,
                                       layer.layout,         input_ids};
    return ConvolutionLayer(RandomConvolutionRecipe(shape, lcg), id, mode, std::move(connections));
  }
  if (layer.kind == LayerKind::kLstm) {
    if (layer.last_to_first) mode |= qel::kFramesLastToFirst;
    return LstmLayer(LstmRecord(layer, input_ids, lcg), id, mode, std::move(connections));
  }
  const DnnRecipe base = BaseRecord(layer, input_ids, lcg);
  switch (layer.kind) {
    case LayerKind::kDnn:
      return DnnLayer(base, id, mode, std::move(connections));
    case LayerKind::kDnnWithAuxInput: {
      DnnWithAuxRecipe d;
      d.base_dnn = base;
      d.n_outputs = layer.n_outputs;
      d.n_auxiliary = layer.n_auxiliary;
      d.weight_type = base.weight_type;
      // Drawn after the base record's matrices and with a layout of its own, so one layer can mix
      // a handed-off product with one that is not.
      d.auxiliary_weight_matrix =
          RandomMatrix(layer.uint8, layer.n_auxiliary, layer.n_outputs, layer.aux_layout, lcg);
      LayerRecipe recipe = DnnWithAuxLayer(d, id, mode, std::move(connections));
      recipe.name = layer.name;
      return recipe;
    }
    default:
      break;
  }
  // Reached by none of the kinds handled above; it gives the function a value to return on every
  // path.
  return LayerRecipe{};
}

// A convolution over `n_inputs` values: windows of 1 to 9 values (8 and 9
// reach the hand-off's depth), up to 3 pooled together, up to 16 pooled
// groups of 1 to 8 filters; the output width follows.
void DrawConvolutionShape(osvi_testing::Lcg& lcg, GeneratedLayer* layer) {
  // Each bound is at least 1, so Below is never asked for a number below 0: the filter is no wider
  // than the input, which leaves at least one position, and the pooling is no larger than the
  // positions. For 16 inputs, a filter of 5 leaves 12 positions; pooling by 3 allows up to 4
  // groups, and 4 groups with 2 filters give 12 windows and 8 outputs.
  const int32_t n = layer->n_inputs;
  layer->filter_dimension = 1 + static_cast<int32_t>(lcg.Below(std::min(n, 9)));
  const int32_t positions = n - layer->filter_dimension + 1;
  layer->pooling_dimension = 1 + static_cast<int32_t>(lcg.Below(std::min(positions, 3)));
  const int32_t groups =
      1 + static_cast<int32_t>(lcg.Below(std::min(positions / layer->pooling_dimension, 16)));
  layer->n_convolutions = groups * layer->pooling_dimension;
  layer->n_filters = 1 + static_cast<int32_t>(lcg.Below(8));
  layer->n_outputs = groups * layer->n_filters;
}

const char* KindName(LayerKind kind) {
  switch (kind) {
    case LayerKind::kDnn:
      return "dnn";
    case LayerKind::kDnnWithAuxInput:
      return "dnn_with_aux_input";
    case LayerKind::kRecurrent:
      return "recurrent";
    case LayerKind::kConvolution:
      return "convolution";
    case LayerKind::kLstm:
      return "lstm";
  }
  return "?";
}

// Tells whether a product with this matrix counts as handed off; `depth` is the matrix's logical
// row count, and both bounds are included, so 2048 counts and 2049 does not.
bool HandsOff(bool uint8, int32_t layout, int32_t depth) {
  return uint8 && layout == 1 && depth >= 8 && depth <= 2048;
}

}  // namespace

// Adds up the products of one frame over all layers and multiplies by the frame count; the batch
// size plays no part. A matrix applied to each input connection counts twice when the layer has a
// skip input.
int32_t GeneratedNetwork::HandOffProducts() const {
  int32_t products = 0;
  for (const GeneratedLayer& layer : layers) {
    const int32_t inputs = layer.skip_input ? 2 : 1;
    switch (layer.kind) {
      case LayerKind::kConvolution:
        // One product of the summed input's windows, whatever the inputs.
        if (HandsOff(layer.uint8, layer.layout, layer.filter_dimension)) ++products;
        break;
      case LayerKind::kRecurrent:
        if (HandsOff(layer.uint8, layer.layout, layer.n_inputs)) products += inputs;
        if (HandsOff(layer.uint8, layer.recurrent_layout, layer.n_outputs)) ++products;
        break;
      case LayerKind::kDnnWithAuxInput:
        if (HandsOff(layer.uint8, layer.aux_layout, layer.n_auxiliary)) ++products;
        // The layer also has the plain DNN's input products, so both cases add to the count.
        [[fallthrough]];
      case LayerKind::kDnn:
        if (HandsOff(layer.uint8, layer.layout, layer.n_inputs)) products += inputs;
        break;
      case LayerKind::kLstm: {
        // Every gate's input and recurrent products (none of the latter
        // while h is all zeros), and the projection.
        const int32_t gates = layer.coupled ? 3 : 4;
        // A coupled layer with a skip input counts 3 * 2 input products, 3 recurrent ones and 1
        // projection, 10 per frame if all depths qualify. Recurrent products are counted on every
        // frame, so where h is all zeros the total is an upper bound.
        if (HandsOff(layer.uint8, layer.layout, layer.n_inputs)) products += gates * inputs;
        if (HandsOff(layer.uint8, layer.layout, layer.n_outputs)) products += gates;
        if (layer.projection && HandsOff(layer.uint8, layer.layout, layer.n_cells)) ++products;
        break;
      }
    }
  }
  return products * frames;
}

std::string GeneratedNetwork::Describe() const {
  std::ostringstream text;
  // The seed comes first because it is enough to rebuild the network with GenerateNetwork; the
  // rest shows the shape without a rerun.
  text << "seed " << seed << ": batch " << max_batch_size << " (active";
  for (int32_t e : active_entries) text << " " << e;
  text << "), frames " << frames << ";";
  for (const GeneratedLayer& l : layers) {
    text << " [" << KindName(l.kind) << " "
         << (l.uint8 ? "uint8" : "float") << " " << l.n_inputs << "->" << l.n_outputs
         << " layout " << l.layout << " act " << l.activation << (l.skip_input ? " skip" : "");
    if (l.kind == LayerKind::kDnnWithAuxInput) {
      text << " aux " << l.n_auxiliary << " layout " << l.aux_layout;
    }
    if (l.kind == LayerKind::kRecurrent) {
      text << " recurrent layout " << l.recurrent_layout << (l.last_to_first ? " backward" : "");
    }
    if (l.kind == LayerKind::kConvolution) {
      text << " filter " << l.filter_dimension << "x" << l.n_filters << " windows "
           << l.n_convolutions << " pool " << l.pooling_dimension;
    }
    if (l.kind == LayerKind::kLstm) {
      text << " cells " << l.n_cells << (l.projection ? " projected" : "")
           << (l.coupled ? " coupled" : "") << " limit " << l.cell_limit
           << (l.last_to_first ? " backward" : "");
    }
    text << "]";
  }
  return text.str();
}

namespace {

// Neighbouring seeds would start neighbouring generators on correlated
// first draws: mix the seed first.
uint32_t MixedSeed(uint32_t seed) {
  // The arithmetic wraps modulo 2^32, and each step can be undone (an addition, xors with a right
  // shift, products with odd factors), so different seeds stay different after mixing.
  uint32_t x = seed + 0x9e3779b9u;
  x = (x ^ (x >> 16)) * 0x85ebca6bu;
  x = (x ^ (x >> 13)) * 0xc2b2ae35u;
  return x ^ (x >> 16);
}

}  // namespace

// Cells from the small widths; without a projection at least as many as
// outputs, so wide outputs always come with a projection (a 2048-cell
// recurrence would make the emulated runs slow).
void DrawLstmShape(GeneratedLayer* layer, osvi_testing::Lcg& lcg) {
  static const int32_t kCells[] = {1, 3, 8, 9, 16, 40};
  layer->n_cells = kCells[lcg.Below(sizeof(kCells) / sizeof(kCells[0]))];
  // Outputs above 40 force a projection without spending a draw.
  layer->projection = layer->n_outputs > 40 || lcg.Below(2) == 0;
  // With 33 outputs, 9 drawn cells and no projection, the layer gets 33 cells.
  if (!layer->projection) layer->n_cells = std::max(layer->n_cells, layer->n_outputs);
  layer->coupled = lcg.Below(2) == 0;
  // Zero is listed twice, so half of the draws take it.
  static const float kLimits[] = {0.0f, 0.0f, 0.5f, 3.0f};
  layer->cell_limit = kLimits[lcg.Below(4)];
  layer->last_to_first = lcg.Below(3) == 0;
}

GeneratedNetwork GenerateNetwork(uint32_t seed) {
  osvi_testing::Lcg lcg(MixedSeed(seed));
  GeneratedNetwork net;
  net.seed = seed;
  const int32_t count = 1 + static_cast<int32_t>(lcg.Below(4));
  // widths[i] is the width between layer i - 1 and layer i, so layer i maps widths[i] to widths[i
  // + 1] and the list ends up one longer than the layers.
  std::vector<int32_t> widths = {RandomWidth(lcg)};
  for (int32_t i = 0; i < count; ++i) {
    GeneratedLayer layer;
    layer.kind = kAllLayerKinds[lcg.Below(sizeof(kAllLayerKinds) / sizeof(kAllLayerKinds[0]))];
    layer.uint8 = lcg.Below(3) != 0;
    layer.layout = static_cast<int32_t>(lcg.Below(2));
    layer.activation = static_cast<int32_t>(lcg.Below(6));
    // A second input needs the layer two before to give as many values as
    // the one before, whose output width is then set to it.
    layer.skip_input =
        i >= 2 && lcg.Below(3) == 0 && net.layers[i - 1].kind != LayerKind::kConvolution;
    layer.n_inputs = widths.back();
    // Layer i - 2 gives widths[i - 1] values and layer i - 1 gives widths[i], so the second is set
    // to the first: {3, 8, 40} becomes {3, 8, 8}. A convolution as the layer before is ruled out
    // above because its output width follows from its groups and filters and cannot simply be
    // replaced.
    if (layer.skip_input) widths[i - 1] = widths[i] = widths[i - 1];
    layer.n_inputs = widths.back();
    layer.n_outputs =
        i == count - 1 ? 1 + static_cast<int32_t>(lcg.Below(12)) : RandomWidth(lcg, widths.back());
    layer.n_auxiliary = RandomWidth(lcg);
    layer.aux_layout = static_cast<int32_t>(lcg.Below(2));
    layer.name = "aux" + std::to_string(i);
    if (layer.kind == LayerKind::kRecurrent) {
      // Replaces the activation drawn above with one of the first two values; the earlier draw is
      // still spent.
      layer.activation = static_cast<int32_t>(lcg.Below(2));
      layer.recurrent_layout = static_cast<int32_t>(lcg.Below(2));
      layer.last_to_first = lcg.Below(3) == 0;
    }
    // Needs the final n_inputs and overwrites n_outputs, so it has to come after both are set and
    // before the width is appended. A convolution in last place therefore does not keep to the 1
    // to 12 outputs drawn above.
    if (layer.kind == LayerKind::kConvolution) DrawConvolutionShape(lcg, &layer);
    widths.push_back(layer.n_outputs);
    net.layers.push_back(layer);
  }
  // A skip input fixed the width of the layer before: take it over.
  for (int32_t i = 0; i < count; ++i) {
    net.layers[i].n_inputs = widths[i];
    net.layers[i].n_outputs = widths[i + 1];
    // Left until now because the cell count and the projection depend on the output width, which a
    // skip input of the next layer may have changed.
    if (net.layers[i].kind == LayerKind::kLstm) DrawLstmShape(&net.layers[i], lcg);
  }
  net.recipe.n_inputs = static_cast<uint16_t>(widths.front());
  net.recipe.n_outputs = static_cast<uint16_t>(widths.back());
  for (int32_t i = 0; i < count; ++i) {
    std::vector<int16_t> input_ids = {static_cast<int16_t>(i)};
    // Connection ids must match on both ends: layer i receives its main input under id i and its
    // skip input under 50 + i. With at most four layers the two ranges cannot meet.
    if (net.layers[i].skip_input) input_ids.push_back(static_cast<int16_t>(50 + i));
    std::vector<ConnectionRecipe> connections;
    if (i + 1 < count) connections.push_back({static_cast<int16_t>(i + 1), static_cast<int16_t>(i + 1)});
    if (i + 2 < count && net.layers[i + 2].skip_input) {
      // The sender's view of the skip id, 50 + (i + 2): layer 0 feeds layer 2 through connection
      // 52.
      connections.push_back({static_cast<int16_t>(52 + i), static_cast<int16_t>(i + 2)});
    }
    int32_t mode = 0;
    // The first layer gets bit 1 and the last gets bit 2, so a network of one layer has both, mode
    // 3.
    if (i == 0) mode |= 1;
    if (i == count - 1) mode |= 2;
    net.recipe.layers.push_back(
        AddLayer(net.layers[i], static_cast<int16_t>(i), mode, input_ids, connections, lcg));
  }
  net.max_batch_size = 1 + static_cast<int32_t>(lcg.Below(3));
  net.frames = 1 + static_cast<int32_t>(lcg.Below(3));
  for (int32_t b = 0; b < net.max_batch_size; ++b) {
    // Entry 0 is left inactive now and then; the last entry always takes
    // part, so that the batch count is the batch size.
    if (b == 0 && net.max_batch_size > 1 && lcg.Below(3) == 0) continue;
    net.active_entries.push_back(b);
  }
  for (size_t e = 0; e < net.active_entries.size(); ++e) {
    // inputs[e] belongs to batch entry active_entries[e], not to entry e: with {1, 2} active,
    // inputs[0] is for entry 1.
    net.inputs.push_back(RandomFloats(size_t(net.frames) * widths.front(), -2.0f, 2.0f, lcg));
  }
  for (const GeneratedLayer& layer : net.layers) {
    if (layer.kind != LayerKind::kDnnWithAuxInput) continue;
    // One list per layer with an auxiliary input, in layer order, so its index is not the layer's
    // id. Its size follows batch_count() rather than the number of active entries, unlike the
    // lists in `inputs`.
    net.auxiliary_inputs.push_back(
        RandomFloats(size_t(net.frames) * net.batch_count() * layer.n_auxiliary, -1.0f, 1.0f, lcg));
  }
  return net;
}

}  // namespace qel_testing
