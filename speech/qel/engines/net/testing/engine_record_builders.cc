/*
 * Turns plain recipe structs into serialized network records for tests. NetworkBytes creates the
 * writer, and control goes down from there: WriteNetwork, WriteLayer, the std::function stored in
 * the layer, the writer of one layer kind, and WriteMatrix for the weights. A nested record is a
 * field id followed directly by that record's own Begin and End. The functions share nothing but
 * the caller's writer, so the order of calls on it is the order of the fields. Recipes are not
 * checked for consistency, so one can describe a malformed record as well as a valid one.
 */
#include "speech/qel/engines/net/testing/engine_record_builders.h"

#include <utility>

namespace qel_testing {
namespace {

// Omission is per record: a nested recipe is tested against its own set, so an id left out of a
// layer is still written in the matrices inside it.
bool Writes(const Omit& omit, uint8_t id) { return omit.count(id) == 0; }

}  // namespace

// The range stays at 0, so WriteMatrix leaves fields 4 and 5 out.
MatrixRecipe FloatMatrix(const std::vector<float>& values, int32_t layout) {
  MatrixRecipe m;
  m.storage_type = 0;
  m.values = FloatBytes(values);
  m.layout = layout;
  return m;
}

// A range end of exactly 0.0 is not written. For the range 0 to 2, field 5 appears and field 4
// does not, and the reader's default has to supply the 0.
MatrixRecipe Uint8Matrix(const Bytes& values, float range_min, float range_max, int32_t layout) {
  MatrixRecipe m;
  m.storage_type = 1;
  m.values = values;
  m.range_min = range_min;
  m.range_max = range_max;
  m.layout = layout;
  return m;
}

void WriteMatrix(EngineRecordWriter* w, const MatrixRecipe& m) {
  const Omit& o = m.omit;
  w->Begin();
  if (m.version != 0 && Writes(o, 1)) w->U16Field(1, m.version);
  // The size goes before the bytes it measures. It counts bytes, not elements: six floats give 24,
  // six uint8 values give 6. Setting values_size replaces the count without touching `values`,
  // which lets a test make the two disagree.
  if (Writes(o, 253)) {
    w->U32Field(253, m.values_size ? *m.values_size : static_cast<uint32_t>(m.values.size()));
  }
  if (Writes(o, 2)) w->BytesField(2, m.values);
  if (Writes(o, 3)) w->I32Field(3, m.storage_type);
  if (m.range_min != 0.0f && Writes(o, 4)) w->F32Field(4, m.range_min);
  if (m.range_max != 0.0f && Writes(o, 5)) w->F32Field(5, m.range_max);
  if (m.layout != 0 && Writes(o, 6)) w->I32Field(6, m.layout);
  w->End();
}

void WriteDnn(EngineRecordWriter* w, const DnnRecipe& d) {
  const Omit& o = d.omit;
  w->Begin();
  if (Writes(o, 17)) w->U16Field(17, d.version);
  if (Writes(o, 1)) w->I32Field(1, d.n_inputs);
  if (Writes(o, 2)) w->I32Field(2, d.n_outputs);
  if (Writes(o, 3)) w->I32Field(3, d.activation);
  if (Writes(o, 7)) w->I32Field(7, d.weight_type);
  // Version 0 takes this branch too. A weight_type other than 0 or 1 writes neither weight array,
  // while the ranges and biases still go out.
  if (d.version <= 1) {
    if (d.weight_type == 0 && Writes(o, 4)) w->FloatArrayField(4, d.weights);
    if (d.weight_type == 1 && Writes(o, 6)) w->BytesField(6, d.weights_uint8);
    if (Writes(o, 8)) w->F32Field(8, d.weights_range_min);
    if (Writes(o, 9)) w->F32Field(9, d.weights_range_max);
    if (Writes(o, 10)) w->F32Field(10, d.weight_dot_input_min_v1);
    if (Writes(o, 11)) w->F32Field(11, d.weight_dot_input_max_v1);
    if (Writes(o, 5)) w->FloatArrayField(5, d.biases);
  } else {
    if (Writes(o, 5)) w->FloatArrayField(5, d.biases);
    // The count comes from the ids alone. The dot-input arrays and matrices below are written at
    // whatever length the recipe gives them, so a valid record needs all of them to be as long as
    // input_connection_ids.
    if (Writes(o, 12)) w->U16Field(12, static_cast<uint16_t>(d.input_connection_ids.size()));
    if (Writes(o, 13)) w->Int16ArrayField(13, d.input_connection_ids);
    if (Writes(o, 15)) w->FloatArrayField(15, d.weight_dot_input_min);
    if (Writes(o, 16)) w->FloatArrayField(16, d.weight_dot_input_max);
    // One id introduces the whole array, and the matrix records follow back to back with no count
    // of their own; field 12 has already given it. Omitting 14 drops the id and the records
    // together, since records without their id would be taken for something else.
    if (Writes(o, 14)) {
      w->Id(14);
      for (const MatrixRecipe& m : d.weight_matrices) WriteMatrix(w, m);
    }
  }
  w->End();
}

// Sizes are taken as given: 2 inputs and 3 outputs call for 6 weights and 3 biases. The dot-input
// range is the pair min 1, max 0, the same inverted pair that the recipes use as their default.
DnnRecipe FloatDnn(int32_t n_inputs, int32_t n_outputs, const std::vector<float>& weights,
                 const std::vector<float>& biases, int16_t connection_id, int32_t activation) {
  DnnRecipe d;
  d.n_inputs = n_inputs;
  d.n_outputs = n_outputs;
  d.activation = activation;
  d.biases = biases;
  d.input_connection_ids = {connection_id};
  d.weight_dot_input_min = {1.0f};
  d.weight_dot_input_max = {0.0f};
  d.weight_matrices = {FloatMatrix(weights)};
  return d;
}

void WriteDnnWithAux(EngineRecordWriter* w, const DnnWithAuxRecipe& d) {
  const Omit& o = d.omit;
  w->Begin();
  // The base DNN is a complete record with its own omit set, version and sizes. Its n_outputs is
  // separate from the n_outputs written below, so a caller has to set both.
  if (Writes(o, 1)) {
    w->Id(1);
    WriteDnn(w, d.base_dnn);
  }
  if (Writes(o, 2)) w->I32Field(2, d.n_outputs);
  if (Writes(o, 3)) w->I32Field(3, d.n_auxiliary);
  if (Writes(o, 4)) w->U16Field(4, d.version);
  if (Writes(o, 5)) w->I32Field(5, d.weight_type);
  if (d.auxiliary_weight_matrix && Writes(o, 6)) {
    w->Id(6);
    WriteMatrix(w, *d.auxiliary_weight_matrix);
  }
  w->End();
}

void WriteRecurrent(EngineRecordWriter* w, const RecurrentRecipe& r) {
  const Omit& o = r.omit;
  bool v1 = r.version <= 1;
  // Both flags are false in version 2, and also in version 1 for an unknown weight type. The two
  // recurrent arrays below are then written empty.
  bool is_float = v1 && r.weight_type == 0;
  bool is_uint8 = v1 && r.weight_type == 1;
  w->Begin();
  if (Writes(o, 23)) w->U16Field(23, r.version);
  if (Writes(o, 1)) w->I32Field(1, r.n_inputs);
  if (Writes(o, 2)) w->I32Field(2, r.n_outputs);
  if (Writes(o, 3)) w->I32Field(3, r.activation);
  if (Writes(o, 9)) w->I32Field(9, r.weight_type);
  if (v1) {
    if (is_float && Writes(o, 4)) w->FloatArrayField(4, r.weights);
    if (is_uint8 && Writes(o, 7)) w->BytesField(7, r.weights_uint8);
    if (Writes(o, 10)) w->F32Field(10, r.weights_range_min);
    if (Writes(o, 11)) w->F32Field(11, r.weights_range_max);
    if (Writes(o, 14)) w->F32Field(14, r.weight_dot_input_min_v1);
    if (Writes(o, 15)) w->F32Field(15, r.weight_dot_input_max_v1);
  }
  // These two fields stand outside the version test because the record requires them even at size
  // 0. A version-1 uint8 recipe writes field 6 empty and field 8 with its bytes; a version-2
  // recipe writes both empty, whatever its vectors hold.
  if (Writes(o, 6)) w->FloatArrayField(6, is_float ? r.recurrent_weights : std::vector<float>());
  if (Writes(o, 8)) w->BytesField(8, is_uint8 ? r.recurrent_weights_uint8 : Bytes());
  if (v1) {
    if (Writes(o, 12)) w->F32Field(12, r.recurrent_weights_range_min);
    if (Writes(o, 13)) w->F32Field(13, r.recurrent_weights_range_max);
  }
  if (Writes(o, 16)) w->F32Field(16, r.recurrent_dot_hidden_min);
  if (Writes(o, 17)) w->F32Field(17, r.recurrent_dot_hidden_max);
  if (Writes(o, 5)) w->FloatArrayField(5, r.biases);
  if (!v1) {
    if (Writes(o, 18)) w->U16Field(18, static_cast<uint16_t>(r.input_connection_ids.size()));
    if (Writes(o, 19)) w->Int16ArrayField(19, r.input_connection_ids);
    if (Writes(o, 21)) w->FloatArrayField(21, r.weight_dot_input_min);
    if (Writes(o, 22)) w->FloatArrayField(22, r.weight_dot_input_max);
    if (Writes(o, 20)) {
      w->Id(20);
      for (const MatrixRecipe& m : r.weight_matrices) WriteMatrix(w, m);
    }
    if (r.recurrent_weight_matrix && Writes(o, 24)) {
      w->Id(24);
      WriteMatrix(w, *r.recurrent_weight_matrix);
    }
  }
  w->End();
}

void WriteConvolution(EngineRecordWriter* w, const ConvolutionRecipe& c) {
  const Omit& o = c.omit;
  bool v1 = c.version <= 1;
  w->Begin();
  if (Writes(o, 17)) w->U16Field(17, c.version);
  if (Writes(o, 1)) w->I32Field(1, c.n_inputs);
  if (Writes(o, 2)) w->I32Field(2, c.n_outputs);
  if (Writes(o, 3)) w->I32Field(3, c.filter_dimension);
  if (Writes(o, 4)) w->I32Field(4, c.n_filters);
  if (Writes(o, 5)) w->I32Field(5, c.n_convolutions);
  if (Writes(o, 6)) w->I32Field(6, c.pooling_dimension);
  if (Writes(o, 10)) w->I32Field(10, c.weight_type);
  if (v1) {
    if (c.weight_type == 0 && Writes(o, 7)) w->FloatArrayField(7, c.filters);
    if (c.weight_type == 1 && Writes(o, 9)) w->BytesField(9, c.filters_uint8);
    if (Writes(o, 11)) w->F32Field(11, c.filters_range_min);
    if (Writes(o, 12)) w->F32Field(12, c.filters_range_max);
  }
  // Unlike in the DNN and recurrent records, the dot-input range here is a single pair, and it is
  // written in both versions, as are the connection ids below.
  if (Writes(o, 13)) w->F32Field(13, c.filters_dot_input_min);
  if (Writes(o, 14)) w->F32Field(14, c.filters_dot_input_max);
  if (Writes(o, 8)) w->FloatArrayField(8, c.biases);
  if (Writes(o, 15)) w->U16Field(15, static_cast<uint16_t>(c.input_connection_ids.size()));
  if (Writes(o, 16)) w->Int16ArrayField(16, c.input_connection_ids);
  // Whether the matrix goes out depends on filter_matrix and the omit set, not on the version.
  if (c.filter_matrix && Writes(o, 18)) {
    w->Id(18);
    WriteMatrix(w, *c.filter_matrix);
  }
  w->End();
}

namespace {

// A gate input takes three consecutive ids: matrices, minimums, maximums. With first_id 83 these
// are 83, 84 and 85, and the next gate starts at 86. Empty parts are left out entirely, whereas
// WriteDnn writes its arrays even when they are empty.
void WriteLstmGateInput(EngineRecordWriter* w, const Omit& o, const LstmGateInputRecipe& g,
                        uint8_t first_id) {
  if (!g.matrices.empty() && Writes(o, first_id)) {
    w->Id(first_id);
    for (const MatrixRecipe& m : g.matrices) WriteMatrix(w, m);
  }
  if (!g.dot_input_min.empty() && Writes(o, first_id + 1)) {
    w->FloatArrayField(first_id + 1, g.dot_input_min);
  }
  if (!g.dot_input_max.empty() && Writes(o, first_id + 2)) {
    w->FloatArrayField(first_id + 2, g.dot_input_max);
  }
}

}  // namespace

namespace {

void WriteOptionalMatrix(EngineRecordWriter* w, const Omit& o, uint8_t id,
                         const std::optional<MatrixRecipe>& m) {
  if (!m || !Writes(o, id)) return;
  w->Id(id);
  WriteMatrix(w, *m);
}

}  // namespace

void WriteLstm(EngineRecordWriter* w, const LstmRecipe& l) {
  const Omit& o = l.omit;
  w->Begin();
  if (Writes(o, 95)) w->U16Field(95, l.version);
  if (Writes(o, 1)) w->I32Field(1, l.n_inputs);
  if (Writes(o, 2)) w->I32Field(2, l.n_outputs);
  if (Writes(o, 3)) w->I32Field(3, l.n_cells);
  if (Writes(o, 4)) w->F32Field(4, l.cell_limit);
  if (Writes(o, 5)) w->BoolField(5, l.has_projection_matrix);
  if (Writes(o, 104)) w->BoolField(104, l.couple_input_forget_gates);
  if (Writes(o, 20)) w->I32Field(20, l.weight_type);
  // The maps are keyed by field id, so the fields come out in ascending id order within each map.
  // They are written in any version; a version-2 recipe avoids the old arrays by leaving those
  // maps empty.
  for (const auto& [id, value] : l.floats) {
    if (Writes(o, id)) w->F32Field(id, value);
  }
  for (const auto& [id, values] : l.v1_float_arrays) {
    if (Writes(o, id)) w->FloatArrayField(id, values);
  }
  for (const auto& [id, values] : l.v1_uint8_arrays) {
    if (Writes(o, id)) w->BytesField(id, values);
  }
  if (Writes(o, 9)) w->FloatArrayField(9, l.input_biases);
  if (Writes(o, 10)) w->FloatArrayField(10, l.output_biases);
  // The projection and coupling flags written above do not select matrices here. The recipe must
  // fill in the ones that match its flags.
  if (l.version >= 2) {
    if (Writes(o, 81)) w->U16Field(81, static_cast<uint16_t>(l.input_connection_ids.size()));
    if (Writes(o, 82)) w->Int16ArrayField(82, l.input_connection_ids);
    WriteLstmGateInput(w, o, l.input_to_input, 83);
    WriteLstmGateInput(w, o, l.input_to_forget, 86);
    WriteLstmGateInput(w, o, l.input_to_cell, 89);
    WriteLstmGateInput(w, o, l.input_to_output, 92);
    WriteOptionalMatrix(w, o, 96, l.recurrent_to_input_weights_matrix);
    WriteOptionalMatrix(w, o, 97, l.recurrent_to_forget_weights_matrix);
    WriteOptionalMatrix(w, o, 98, l.recurrent_to_cell_weights_matrix);
    WriteOptionalMatrix(w, o, 99, l.recurrent_to_output_weights_matrix);
    WriteOptionalMatrix(w, o, 100, l.output_weights_matrix);
    WriteOptionalMatrix(w, o, 101, l.input_gate_weights_matrix);
    WriteOptionalMatrix(w, o, 102, l.forget_gate_weights_matrix);
    WriteOptionalMatrix(w, o, 103, l.output_gate_weights_matrix);
  }
  w->End();
}

namespace {

// Recipe is deduced from both the struct and the writer, so a mismatched pair does not compile.
// The config_type number has no such check and must be kept in step by hand.
template <typename Recipe>
LayerRecipe KindLayer(int32_t config_type, const Recipe& recipe,
                    void (*write)(EngineRecordWriter*, const Recipe&), int16_t id, int32_t layer_mode,
                    std::vector<ConnectionRecipe> connections) {
  LayerRecipe l;
  l.config_type = config_type;
  l.id = id;
  l.layer_mode = layer_mode;
  l.connections = std::move(connections);
  // The recipe is captured by value, so the layer can outlive the caller's struct, and later
  // changes to that struct do not reach it.
  l.config = [recipe, write](EngineRecordWriter* w) { write(w, recipe); };
  return l;
}

}  // namespace

LayerRecipe DnnLayer(const DnnRecipe& d, int16_t id, int32_t layer_mode,
                   std::vector<ConnectionRecipe> connections) {
  return KindLayer(1, d, &WriteDnn, id, layer_mode, std::move(connections));
}
LayerRecipe DnnWithAuxLayer(const DnnWithAuxRecipe& d, int16_t id, int32_t layer_mode,
                          std::vector<ConnectionRecipe> connections) {
  return KindLayer(4, d, &WriteDnnWithAux, id, layer_mode, std::move(connections));
}
LayerRecipe RecurrentLayer(const RecurrentRecipe& r, int16_t id, int32_t layer_mode,
                         std::vector<ConnectionRecipe> connections) {
  return KindLayer(2, r, &WriteRecurrent, id, layer_mode, std::move(connections));
}
LayerRecipe ConvolutionLayer(const ConvolutionRecipe& c, int16_t id, int32_t layer_mode,
                           std::vector<ConnectionRecipe> connections) {
  return KindLayer(3, c, &WriteConvolution, id, layer_mode, std::move(connections));
}
LayerRecipe LstmLayer(const LstmRecipe& l, int16_t id, int32_t layer_mode,
                    std::vector<ConnectionRecipe> connections) {
  return KindLayer(0, l, &WriteLstm, id, layer_mode, std::move(connections));
}

void WriteLayer(EngineRecordWriter* w, const LayerRecipe& l) {
  const Omit& o = l.omit;
  w->Begin();
  // Written even when it is 0, because 0 is the LSTM type and not a mark for "unset". It comes
  // ahead of the config, whose kind it tells.
  if (Writes(o, 2)) w->I32Field(2, l.config_type);
  // An id of 0 is a real id and is written; -1 stands for no id.
  if (l.id != -1 && Writes(o, 3)) w->I16Field(3, l.id);
  if (l.layer_mode != 0 && Writes(o, 6)) w->I32Field(6, l.layer_mode);
  if (!l.connections.empty()) {
    if (Writes(o, 4)) w->U16Field(4, static_cast<uint16_t>(l.connections.size()));
    if (Writes(o, 5)) {
      w->Id(5);
      for (const ConnectionRecipe& c : l.connections) {
        w->Begin();
        w->I16Field(1, c.id);
        w->I16Field(2, c.to);
        w->End();
      }
    }
  }
  if (!l.name.empty()) {
    // The length includes the terminating NUL: "fc1" is written with length 4. It has to fit in
    // one byte, so a name can have at most 254 characters; with 255 the length would be 256 and
    // wrap to 0.
    Bytes name(l.name.begin(), l.name.end());
    name.push_back(0);
    if (Writes(o, 8)) w->U8Field(8, static_cast<uint8_t>(name.size()));
    if (Writes(o, 7)) w->BytesField(7, name);
  }
  // An empty function writes neither id nor body. A custom function must write one whole record,
  // with its own Begin and End, as the writers above do.
  if (l.config && Writes(o, 1)) {
    w->Id(1);
    l.config(w);
  }
  w->End();
}

void WriteNetwork(EngineRecordWriter* w, const NetworkRecipe& n) {
  const Omit& o = n.omit;
  w->Begin();
  if (Writes(o, 4)) w->U16Field(4, n.version);
  if (Writes(o, 1)) w->U16Field(1, n.n_inputs);
  if (Writes(o, 2)) w->U16Field(2, n.n_outputs);
  // As with matrix sizes, the count precedes the layers, and layers_size can override it to
  // disagree with them.
  if (Writes(o, 252)) {
    w->U32Field(252, n.layers_size ? *n.layers_size : static_cast<uint32_t>(n.layers.size()));
  }
  if (Writes(o, 3)) {
    w->Id(3);
    for (const LayerRecipe& l : n.layers) WriteLayer(w, l);
  }
  w->End();
}

// The fresh writer puts the network record at offset 0, the point from which padding is counted.
Bytes NetworkBytes(const NetworkRecipe& n) {
  EngineRecordWriter w;
  WriteNetwork(&w, n);
  return w.bytes();
}

}  // namespace qel_testing
