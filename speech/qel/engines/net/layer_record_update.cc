/*
 * Converts a layer record from the version-1 layout, flat weight arrays with scalar ranges, to
 * version 2, where weights sit in matrix fields and per-connection values in arrays.
 * UpdateLayerRecordToVersion2 picks a converter by layer kind; the converter checks the record,
 * marks it version 2, gives it one input connection, then allocates and fills its matrices. The
 * version-1 arrays are only copied from and stay in the record. Steps stop at the first failure,
 * so a false return can leave a record marked version 2 but only partly filled.
 */
#include "speech/qel/engines/net/layer_record_update.h"

#include <cstring>

#include "base/logging.h"
#include "speech/qel/engines/net/convolution_layer_config.h"
#include "speech/qel/engines/net/dnn_layer_config.h"
#include "speech/qel/engines/net/lstm_layer_config.h"
#include "speech/qel/engines/net/record_field_allocators.h"
#include "speech/qel/engines/net/recurrent_layer_config.h"

namespace qel {
namespace {

using speech_data::CountOf;

// The version-1 source of one matrix field.
struct Version1Matrix {
  // Borrowed from the record. FillMatrix looks only at the pointer its storage type selects, and
  // null there means there is nothing to copy.
  const float* weights;
  const uint8_t* weights_uint8;
  // Copied to the matrix unchanged, for float weights as well as uint8 ones.
  float range_min;
  float range_max;
};

// Sets the storage type before allocating, so that the block has the
// element size of the weights it will hold, then copies in the version-1
// array of that type when there is one (otherwise the allocation pattern
// stays).
bool FillMatrix(MatrixField* matrix, StorageType type, const Version1Matrix& source) {
  matrix->set_storage_type(type);
  if (!matrix->AllocateValues()) return false;
  const void* from = type == TYPE_FLOAT ? static_cast<const void*>(source.weights)
                                        : static_cast<const void*>(source.weights_uint8);
  if (from != nullptr && matrix->value_count() > 0) {
    // The length comes from the matrix, so the version-1 array must hold at least rows x cols
    // elements of this type. A 64 x 40 matrix copies 2560 elements: 10240 bytes as float, 2560 as
    // uint8.
    std::memcpy(matrix->mutable_values(), from, matrix->value_count() * ElementSize(type));
  }
  matrix->range_min = source.range_min;
  matrix->range_max = source.range_max;
  return true;
}

// The weight type of a record being converted: known, and of a record that
// still keeps its weights in the version-1 arrays. A record that already
// says version 2 has version-1 arrays of size 0 whatever its dimensions, so
// nothing would bound (or fill) the matrices made for it.
bool CheckConvertible(int32_t weight_type, int version, int index, StorageType* type) {
  if (version > 1) {
    LOG(ERROR) << "Layer " << index << " of a version-1 network has a record of version "
               << version << ".";
    return false;
  }
  // An element size of 0 marks a type that is not known. The test has to precede the cast, which
  // would turn any number into a StorageType.
  if (ElementSize(weight_type) == 0) return false;
  *type = static_cast<StorageType>(weight_type);
  return true;
}

// The one input connection of a converted record and its id.
bool SetSingleInput(uint16_t* n_input_connections, int16_t** ids, int index) {
  *n_input_connections = 1;
  // One id goes with the single matrix and single dot-input entry that the converters make per
  // input. The id is stored in 16 bits, so an index keeps its value only up to 32767.
  if (!AllocField(ids, 1, "input_connection_ids")) return false;
  (*ids)[0] = static_cast<int16_t>(index);
  return true;
}

// Turns one version-1 scalar range into the one-element min and max arrays of the single input
// connection. The values are not checked or reordered, so the LSTM defaults of min 1 and max 0
// arrive as they are.
bool SetDotRange(float** min_field, float** max_field, float min, float max,
                 const char* min_name, const char* max_name) {
  // Both arrays must exist before either value is written. If the first allocation fails, the
  // second is not tried.
  if (!AllocField(min_field, 1, min_name) || !AllocField(max_field, 1, max_name)) return false;
  (*min_field)[0] = min;
  (*max_field)[0] = max;
  return true;
}

bool UpdateDnn(DnnLayerConfig* d, int index) {
  using R = DnnLayerConfig;
  StorageType type;
  if (!CheckConvertible(d->weight_type, d->version, index, &type)) return false;
  // Has to follow CheckConvertible, which refuses versions above 1. It also means a record can be
  // converted once only, even if a later step fails.
  d->version = 2;
  if (!SetSingleInput(&d->n_input_connections, &d->input_connection_ids, index)) return false;
  // Rows are the inputs and columns the outputs, the other way round from the LSTM input matrices.
  // With 40 inputs and 128 outputs this makes one 40 x 128 matrix of 5120 values.
  if (!AllocMatrixFields<&CountOf<&R::n_inputs>, &CountOf<&R::n_outputs>>(
          &d->weight_matrices, 1, d, "weight_matrices")) {
    return false;
  }
  if (!FillMatrix(&d->weight_matrices[0], type,
                  {d->OBSOLETE_weights, d->OBSOLETE_weights_uint8, d->OBSOLETE_weights_range_min,
                   d->OBSOLETE_weights_range_max})) {
    return false;
  }
  return SetDotRange(&d->weight_dot_input_min, &d->weight_dot_input_max,
                     d->OBSOLETE_weight_dot_input_min, d->OBSOLETE_weight_dot_input_max,
                     "weight_dot_input_min", "weight_dot_input_max");
}

// Follows the same steps as UpdateDnn for the input weights, then adds the square matrix that
// feeds outputs back. One weight_type covers both weight sets, so both matrices get the same
// storage type.
bool UpdateRecurrent(RecurrentLayerConfig* r, int index) {
  using R = RecurrentLayerConfig;
  StorageType type;
  if (!CheckConvertible(r->weight_type, r->version, index, &type)) return false;
  r->version = 2;
  if (!SetSingleInput(&r->n_input_connections, &r->input_connection_ids, index)) return false;
  if (!AllocMatrixFields<&CountOf<&R::n_inputs>, &CountOf<&R::n_outputs>>(
          &r->weight_matrices, 1, r, "weight_matrices") ||
      !FillMatrix(&r->weight_matrices[0], type,
                  {r->OBSOLETE_weights, r->OBSOLETE_weights_uint8, r->OBSOLETE_weights_range_min,
                   r->OBSOLETE_weights_range_max})) {
    return false;
  }
  if (!SetDotRange(&r->weight_dot_input_min, &r->weight_dot_input_max,
                   r->OBSOLETE_weight_dot_input_min, r->OBSOLETE_weight_dot_input_max,
                   "weight_dot_input_min", "weight_dot_input_max")) {
    return false;
  }
  // FillMatrix receives the pointer that AllocMatrixField has just stored, so the order around &&
  // matters: swapped, it would be handed the member's value from before the allocation.
  return AllocMatrixField<&CountOf<&R::n_outputs>, &CountOf<&R::n_outputs>>(
             &r->recurrent_weight_matrix, r, "recurrent_weight_matrix") &&
         FillMatrix(r->recurrent_weight_matrix, type,
                    {r->OBSOLETE_recurrent_weights, r->OBSOLETE_recurrent_weights_uint8,
                     r->OBSOLETE_recurrent_weights_range_min,
                     r->OBSOLETE_recurrent_weights_range_max});
}

bool UpdateConvolution(ConvolutionLayerConfig* c, int index) {
  using R = ConvolutionLayerConfig;
  StorageType type;
  if (!CheckConvertible(c->weight_type, c->version, index, &type)) return false;
  c->version = 2;
  if (!SetSingleInput(&c->n_input_connections, &c->input_connection_ids, index)) return false;
  // One row per filter, filter_dimension values in each. No dot-input range is converted for this
  // kind.
  return AllocMatrixField<&CountOf<&R::n_filters>, &CountOf<&R::filter_dimension>>(
             &c->filter_matrix, c, "filter_matrix") &&
         FillMatrix(c->filter_matrix, type,
                    {c->OBSOLETE_filters, c->OBSOLETE_filters_uint8, c->OBSOLETE_filters_range_min,
                     c->OBSOLETE_filters_range_max});
}

// One gate input of an LSTM: its matrix array and dot-input arrays, from
// its version-1 weights and scalars.
struct LstmGateInput {
  // Addresses of members of the record, not their values, so that the allocations end up in the
  // record itself.
  MatrixField** matrices;
  float** dot_min;
  float** dot_max;
  Version1Matrix source;
  float v1_dot_min;
  float v1_dot_max;
  const char* matrices_name;
  const char* dot_min_name;
  const char* dot_max_name;
};

bool UpdateLstmGateInput(LstmLayerConfig* l, StorageType type, const LstmGateInput& g) {
  using R = LstmLayerConfig;
  // The first element's address is taken only after the array has been allocated, which the
  // short-circuit of && guarantees.
  return AllocMatrixFields<&CountOf<&R::n_cells>, &CountOf<&R::n_inputs>>(g.matrices, 1, l,
                                                                           g.matrices_name) &&
         FillMatrix(&(*g.matrices)[0], type, g.source) &&
         SetDotRange(g.dot_min, g.dot_max, g.v1_dot_min, g.v1_dot_max, g.dot_min_name,
                     g.dot_max_name);
}

// A single matrix of an LSTM bound to rows x cols.
template <MatrixField::Expression rows, MatrixField::Expression cols>
bool UpdateLstmMatrix(LstmLayerConfig* l, StorageType type, MatrixField** matrix,
                      const Version1Matrix& source, const char* name) {
  // As with the gate inputs, *matrix is read only once the allocation has succeeded.
  return AllocMatrixField<rows, cols>(matrix, l, name) && FillMatrix(*matrix, type, source);
}

bool UpdateLstmInputs(LstmLayerConfig* l, StorageType type) {
// Builds every member name from the gate prefix: input_to_cell gives
// input_to_cell_weight_matrices, OBSOLETE_input_to_cell_weights and so on. A renamed member must
// keep this pattern, and the initializers must keep the field order of LstmGateInput.
#define QEL_GATE_INPUT(G)                                                                      \
  LstmGateInput {                                                                              \
    &l->G##_weight_matrices, &l->G##_dot_input_min, &l->G##_dot_input_max,                     \
        {l->OBSOLETE_##G##_weights, l->OBSOLETE_##G##_weights_uint8,                           \
         l->OBSOLETE_##G##_weights_range_min, l->OBSOLETE_##G##_weights_range_max},            \
        l->OBSOLETE_##G##_dot_input_min, l->OBSOLETE_##G##_dot_input_max, #G "_weight_matrices", \
        #G "_dot_input_min", #G "_dot_input_max"                                               \
  }
  if (!UpdateLstmGateInput(l, type, QEL_GATE_INPUT(input_to_input))) return false;
  // A coupled forget gate has no input of its own.
  if (!l->couple_input_forget_gates &&
      !UpdateLstmGateInput(l, type, QEL_GATE_INPUT(input_to_forget))) {
    return false;
  }
  return UpdateLstmGateInput(l, type, QEL_GATE_INPUT(input_to_cell)) &&
         UpdateLstmGateInput(l, type, QEL_GATE_INPUT(input_to_output));
#undef QEL_GATE_INPUT
}

// Converts the matrices that exist once per layer rather than once per input connection. The three
// forget-gate and recurrent forget matrices are not skipped for a coupled gate, unlike its input
// arrays.
bool UpdateLstmRecurrentAndPeepholes(LstmLayerConfig* l, StorageType type) {
  using R = LstmLayerConfig;
  constexpr MatrixField::Expression kCells = &CountOf<&R::n_cells>;
  constexpr MatrixField::Expression kOutputs = &CountOf<&R::n_outputs>;
  // A gate's version-1 weights are a vector of n_cells values, so they become a matrix with one
  // column and the element count stays the same.
  constexpr MatrixField::Expression kOne = &layer_fields::Constant<1>;
#define QEL_V1(W) \
  Version1Matrix { l->OBSOLETE_##W, l->OBSOLETE_##W##_uint8, l->OBSOLETE_##W##_range_min, \
                   l->OBSOLETE_##W##_range_max }
  bool ok =
      UpdateLstmMatrix<kCells, kOutputs>(l, type, &l->recurrent_to_input_weights_matrix,
                                         QEL_V1(recurrent_to_input_weights),
                                         "recurrent_to_input_weights_matrix") &&
      UpdateLstmMatrix<kCells, kOutputs>(l, type, &l->recurrent_to_forget_weights_matrix,
                                         QEL_V1(recurrent_to_forget_weights),
                                         "recurrent_to_forget_weights_matrix") &&
      UpdateLstmMatrix<kCells, kOutputs>(l, type, &l->recurrent_to_cell_weights_matrix,
                                         QEL_V1(recurrent_to_cell_weights),
                                         "recurrent_to_cell_weights_matrix") &&
      UpdateLstmMatrix<kCells, kOutputs>(l, type, &l->recurrent_to_output_weights_matrix,
                                         QEL_V1(recurrent_to_output_weights),
                                         "recurrent_to_output_weights_matrix") &&
      UpdateLstmMatrix<kCells, kOne>(l, type, &l->input_gate_weights_matrix,
                                     QEL_V1(input_gate_weights), "input_gate_weights_matrix") &&
      UpdateLstmMatrix<kCells, kOne>(l, type, &l->forget_gate_weights_matrix,
                                     QEL_V1(forget_gate_weights), "forget_gate_weights_matrix") &&
      UpdateLstmMatrix<kCells, kOne>(l, type, &l->output_gate_weights_matrix,
                                     QEL_V1(output_gate_weights), "output_gate_weights_matrix") &&
      // Made with or without a projection; without one it keeps the
      // allocation pattern, and the layer does not read it.
      UpdateLstmMatrix<kOutputs, kCells>(l, type, &l->output_weights_matrix,
                                         QEL_V1(output_weights), "output_weights_matrix");
#undef QEL_V1
  return ok;
}

bool UpdateLstm(LstmLayerConfig* l, int index) {
  StorageType type;
  if (!CheckConvertible(l->weight_type, l->version, index, &type)) return false;
  // From here the size expressions of the version-1 arrays give 0, so the steps below rely on the
  // array pointers and the new matrices' own sizes.
  l->version = 2;
  return SetSingleInput(&l->n_input_connections, &l->input_connection_ids, index) &&
         UpdateLstmInputs(l, type) && UpdateLstmRecurrentAndPeepholes(l, type);
}

}  // namespace

// The kind is taken from config_type, and the record is then fetched through the matching
// accessor.
bool UpdateLayerRecordToVersion2(LayerConfig* layer, int index) {
  switch (layer->config_type) {
    case kDnnLayerConfig:
      // A null record leaves the switch and is reported below, just like a kind with no case here.
      if (layer->mutable_dnn() != nullptr) return UpdateDnn(layer->mutable_dnn(), index);
      break;
    case kRecurrentLayerConfig:
      if (layer->mutable_recurrent() != nullptr) {
        return UpdateRecurrent(layer->mutable_recurrent(), index);
      }
      break;
    case kConvolutionLayerConfig:
      if (layer->mutable_convolution() != nullptr) {
        return UpdateConvolution(layer->mutable_convolution(), index);
      }
      break;
    case kLstmLayerConfig:
      if (layer->mutable_lstm() != nullptr) return UpdateLstm(layer->mutable_lstm(), index);
      break;
    default:
      break;
  }
  LOG(ERROR) << "Unknown layer type: " << layer->config_type;
  return false;
}

}  // namespace qel
