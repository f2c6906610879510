#include "speech/qel/engines/net/testing/engine_record_builders.h"

#include <utility>

namespace qel_testing {
namespace {

bool Writes(const Omit& omit, uint8_t id) { return omit.count(id) == 0; }

}  // namespace

MatrixSpec FloatMatrix(const std::vector<float>& values, int32_t layout) {
  MatrixSpec m;
  m.storage_type = 0;
  m.values = FloatBytes(values);
  m.layout = layout;
  return m;
}

MatrixSpec Uint8Matrix(const Bytes& values, float range_min, float range_max, int32_t layout) {
  MatrixSpec m;
  m.storage_type = 1;
  m.values = values;
  m.range_min = range_min;
  m.range_max = range_max;
  m.layout = layout;
  return m;
}

void WriteMatrix(EngineRecordWriter* w, const MatrixSpec& m) {
  const Omit& o = m.omit;
  w->Begin();
  if (m.version != 0 && Writes(o, 1)) w->U16Field(1, m.version);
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

void WriteDnn(EngineRecordWriter* w, const DnnSpec& d) {
  const Omit& o = d.omit;
  w->Begin();
  if (Writes(o, 17)) w->U16Field(17, d.version);
  if (Writes(o, 1)) w->I32Field(1, d.n_inputs);
  if (Writes(o, 2)) w->I32Field(2, d.n_outputs);
  if (Writes(o, 3)) w->I32Field(3, d.activation);
  if (Writes(o, 7)) w->I32Field(7, d.weight_type);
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
    if (Writes(o, 12)) w->U16Field(12, static_cast<uint16_t>(d.input_connection_ids.size()));
    if (Writes(o, 13)) w->Int16ArrayField(13, d.input_connection_ids);
    if (Writes(o, 15)) w->FloatArrayField(15, d.weight_dot_input_min);
    if (Writes(o, 16)) w->FloatArrayField(16, d.weight_dot_input_max);
    if (Writes(o, 14)) {
      w->Id(14);
      for (const MatrixSpec& m : d.weight_matrices) WriteMatrix(w, m);
    }
  }
  w->End();
}

DnnSpec FloatDnn(int32_t n_inputs, int32_t n_outputs, const std::vector<float>& weights,
                 const std::vector<float>& biases, int16_t connection_id, int32_t activation) {
  DnnSpec d;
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

LayerSpec DnnLayer(const DnnSpec& d, int16_t id, int32_t layer_mode,
                   std::vector<ConnectionSpec> connections) {
  LayerSpec l;
  l.config_type = 1;
  l.id = id;
  l.layer_mode = layer_mode;
  l.connections = std::move(connections);
  l.config = [d](EngineRecordWriter* w) { WriteDnn(w, d); };
  return l;
}

void WriteLayer(EngineRecordWriter* w, const LayerSpec& l) {
  const Omit& o = l.omit;
  w->Begin();
  if (Writes(o, 2)) w->I32Field(2, l.config_type);
  if (l.id != -1 && Writes(o, 3)) w->I16Field(3, l.id);
  if (l.layer_mode != 0 && Writes(o, 6)) w->I32Field(6, l.layer_mode);
  if (!l.connections.empty()) {
    if (Writes(o, 4)) w->U16Field(4, static_cast<uint16_t>(l.connections.size()));
    if (Writes(o, 5)) {
      w->Id(5);
      for (const ConnectionSpec& c : l.connections) {
        w->Begin();
        w->I16Field(1, c.id);
        w->I16Field(2, c.to);
        w->End();
      }
    }
  }
  if (!l.name.empty()) {
    Bytes name(l.name.begin(), l.name.end());
    name.push_back(0);
    if (Writes(o, 8)) w->U8Field(8, static_cast<uint8_t>(name.size()));
    if (Writes(o, 7)) w->BytesField(7, name);
  }
  if (l.config && Writes(o, 1)) {
    w->Id(1);
    l.config(w);
  }
  w->End();
}

void WriteNetwork(EngineRecordWriter* w, const NetworkSpec& n) {
  const Omit& o = n.omit;
  w->Begin();
  if (Writes(o, 4)) w->U16Field(4, n.version);
  if (Writes(o, 1)) w->U16Field(1, n.n_inputs);
  if (Writes(o, 2)) w->U16Field(2, n.n_outputs);
  if (Writes(o, 252)) {
    w->U32Field(252, n.layers_size ? *n.layers_size : static_cast<uint32_t>(n.layers.size()));
  }
  if (Writes(o, 3)) {
    w->Id(3);
    for (const LayerSpec& l : n.layers) WriteLayer(w, l);
  }
  w->End();
}

Bytes NetworkBytes(const NetworkSpec& n) {
  EngineRecordWriter w;
  WriteNetwork(&w, n);
  return w.bytes();
}

}  // namespace qel_testing
