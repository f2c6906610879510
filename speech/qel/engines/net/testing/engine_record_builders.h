// Test support: builders of every engine record on top of EngineRecordWriter.
// Each takes a plain struct, so that a table of cases can vary one field at a
// time, and writes straight into the caller's writer (padding counts from
// the writer's first byte). Fields are written in the order a model writer
// must respect: sizes, `version` and `weight_type` before the arrays that
// they size. `omit` leaves out the fields with those ids.
#ifndef SPEECH_QEL_ENGINES_NET_TESTING_ENGINE_RECORD_BUILDERS_H_
#define SPEECH_QEL_ENGINES_NET_TESTING_ENGINE_RECORD_BUILDERS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "speech/qel/engines/net/testing/engine_record_writer.h"

namespace qel_testing {

using Omit = std::set<uint8_t>;

// A SerializedQelMatrix. Written: version (when not 0), values_size (the
// byte count of `values` unless given), values, storage_type, the range
// (when not 0) and layout (when not 0).
struct MatrixRecipe {
  uint16_t version = 0;
  int32_t storage_type = 0;
  Bytes values;
  std::optional<uint32_t> values_size;
  float range_min = 0.0f;
  float range_max = 0.0f;
  int32_t layout = 0;
  Omit omit;
};
MatrixRecipe FloatMatrix(const std::vector<float>& values, int32_t layout = 0);
MatrixRecipe Uint8Matrix(const Bytes& values, float range_min, float range_max, int32_t layout = 0);
void WriteMatrix(EngineRecordWriter* w, const MatrixRecipe& m);

// A DnnLayerConfig. Version 2 writes: version, n_inputs, n_outputs,
// activation, weight_type, biases, n_input_connections (the count of
// input_connection_ids), input_connection_ids, weight_dot_input_min and _max,
// weight_matrices. Version 1 (or 0) writes: version, n_inputs, n_outputs,
// activation, weight_type, the OBSOLETE_ array of the weight type, the
// OBSOLETE_ ranges and dot-input scalars, biases.
struct DnnRecipe {
  uint16_t version = 2;
  int32_t n_inputs = 0;
  int32_t n_outputs = 0;
  int32_t activation = 0;
  int32_t weight_type = 0;
  std::vector<float> biases;
  // Version 2.
  std::vector<int16_t> input_connection_ids;
  std::vector<float> weight_dot_input_min;
  std::vector<float> weight_dot_input_max;
  std::vector<MatrixRecipe> weight_matrices;
  // Version 1.
  std::vector<float> weights;
  Bytes weights_uint8;
  float weights_range_min = 0.0f;
  float weights_range_max = 0.0f;
  float weight_dot_input_min_v1 = 1.0f;
  float weight_dot_input_max_v1 = 0.0f;
  Omit omit;
};
void WriteDnn(EngineRecordWriter* w, const DnnRecipe& d);

// A float version-2 DNN of one input connection `connection_id`, weights
// stored [n_inputs][n_outputs].
DnnRecipe FloatDnn(int32_t n_inputs, int32_t n_outputs, const std::vector<float>& weights,
                 const std::vector<float>& biases, int16_t connection_id = 0,
                 int32_t activation = 0);

// A DnnWithAuxInputLayerConfig. Written: base_dnn, n_outputs, n_auxiliary,
// version, weight_type, auxiliary_weight_matrix (when given).
struct DnnWithAuxRecipe {
  DnnRecipe base_dnn;
  uint16_t version = 2;
  int32_t n_outputs = 0;
  int32_t n_auxiliary = 0;
  int32_t weight_type = 0;
  std::optional<MatrixRecipe> auxiliary_weight_matrix;
  Omit omit;
};
void WriteDnnWithAux(EngineRecordWriter* w, const DnnWithAuxRecipe& d);

// A RecurrentLayerConfig. Written: version, n_inputs, n_outputs,
// activation, weight_type; in version 1 the OBSOLETE_ weights of the weight
// type and their ranges and dot-input scalars; OBSOLETE_recurrent_weights
// and _uint8 (always: they are required, empty unless version 1 and of the
// weight type), their ranges, recurrent_dot_hidden_min and _max, biases; in
// version 2 n_input_connections, input_connection_ids,
// weight_dot_input_min and _max, weight_matrices, recurrent_weight_matrix
// (when given).
struct RecurrentRecipe {
  uint16_t version = 2;
  int32_t n_inputs = 0;
  int32_t n_outputs = 0;
  int32_t activation = 0;
  int32_t weight_type = 0;
  std::vector<float> biases;
  float recurrent_dot_hidden_min = 1.0f;
  float recurrent_dot_hidden_max = 0.0f;
  // Version 2.
  std::vector<int16_t> input_connection_ids;
  std::vector<float> weight_dot_input_min;
  std::vector<float> weight_dot_input_max;
  std::vector<MatrixRecipe> weight_matrices;
  std::optional<MatrixRecipe> recurrent_weight_matrix;
  // Version 1.
  std::vector<float> weights;
  Bytes weights_uint8;
  std::vector<float> recurrent_weights;
  Bytes recurrent_weights_uint8;
  float weights_range_min = 0.0f;
  float weights_range_max = 0.0f;
  float recurrent_weights_range_min = 0.0f;
  float recurrent_weights_range_max = 0.0f;
  float weight_dot_input_min_v1 = 1.0f;
  float weight_dot_input_max_v1 = 0.0f;
  Omit omit;
};
void WriteRecurrent(EngineRecordWriter* w, const RecurrentRecipe& r);

// A ConvolutionLayerConfig. Written: version, n_inputs, n_outputs,
// filter_dimension, n_filters, n_convolutions, pooling_dimension,
// weight_type; in version 1 the OBSOLETE_ filters of the weight type and
// their range; filters_dot_input_min and _max, biases,
// n_input_connections, input_connection_ids; in version 2 filter_matrix
// (when given).
struct ConvolutionRecipe {
  uint16_t version = 2;
  int32_t n_inputs = 0;
  int32_t n_outputs = 0;
  int32_t filter_dimension = 0;
  int32_t n_filters = 0;
  int32_t n_convolutions = 0;
  int32_t pooling_dimension = 0;
  int32_t weight_type = 0;
  std::vector<float> biases;
  float filters_dot_input_min = 1.0f;
  float filters_dot_input_max = 0.0f;
  std::vector<int16_t> input_connection_ids;
  std::optional<MatrixRecipe> filter_matrix;
  // Version 1.
  std::vector<float> filters;
  Bytes filters_uint8;
  float filters_range_min = 0.0f;
  float filters_range_max = 0.0f;
  Omit omit;
};
void WriteConvolution(EngineRecordWriter* w, const ConvolutionRecipe& c);

// The arrays of one LSTM gate input in version 2.
struct LstmGateInputRecipe {
  std::vector<MatrixRecipe> matrices;
  std::vector<float> dot_input_min;
  std::vector<float> dot_input_max;
};

// An LstmLayerConfig. Written: version, n_inputs, n_outputs, n_cells,
// cell_limit, has_projection_matrix, couple_input_forget_gates,
// weight_type, the scalars of `floats` and the version-1 arrays (by id),
// input_biases, output_biases; then n_input_connections,
// input_connection_ids, each gate input's matrices and dot-input arrays
// (when not empty), and the single matrices that are given.
struct LstmRecipe {
  uint16_t version = 2;
  int32_t n_inputs = 0;
  int32_t n_outputs = 0;
  int32_t n_cells = 0;
  float cell_limit = 0.0f;
  bool has_projection_matrix = false;
  bool couple_input_forget_gates = false;
  int32_t weight_type = 0;
  std::vector<float> input_biases;
  std::vector<float> output_biases;
  // Version 2.
  std::vector<int16_t> input_connection_ids;
  LstmGateInputRecipe input_to_input;
  LstmGateInputRecipe input_to_forget;
  LstmGateInputRecipe input_to_cell;
  LstmGateInputRecipe input_to_output;
  std::optional<MatrixRecipe> recurrent_to_input_weights_matrix;
  std::optional<MatrixRecipe> recurrent_to_forget_weights_matrix;
  std::optional<MatrixRecipe> recurrent_to_cell_weights_matrix;
  std::optional<MatrixRecipe> recurrent_to_output_weights_matrix;
  std::optional<MatrixRecipe> output_weights_matrix;
  std::optional<MatrixRecipe> input_gate_weights_matrix;
  std::optional<MatrixRecipe> forget_gate_weights_matrix;
  std::optional<MatrixRecipe> output_gate_weights_matrix;
  // Version 1: OBSOLETE_ arrays and float scalars by field id.
  std::map<uint8_t, std::vector<float>> v1_float_arrays;
  std::map<uint8_t, Bytes> v1_uint8_arrays;
  std::map<uint8_t, float> floats;
  Omit omit;
};
void WriteLstm(EngineRecordWriter* w, const LstmRecipe& l);

struct ConnectionRecipe {
  int16_t id;
  int16_t to;
};

// A LayerConfig. Written: config_type, id (when not -1), layer_mode (when
// not 0), n_connections and connections (when there are any), name_length
// and name (the name and a NUL, when the name is not empty), then config
// (written by `config`; nothing when it is empty).
struct LayerRecipe {
  int32_t config_type = 1;
  int16_t id = -1;
  int32_t layer_mode = 0;
  std::vector<ConnectionRecipe> connections;
  std::string name;
  std::function<void(EngineRecordWriter*)> config;
  Omit omit;
};
LayerRecipe DnnLayer(const DnnRecipe& d, int16_t id = -1, int32_t layer_mode = 0,
                   std::vector<ConnectionRecipe> connections = {});
LayerRecipe DnnWithAuxLayer(const DnnWithAuxRecipe& d, int16_t id = -1, int32_t layer_mode = 0,
                          std::vector<ConnectionRecipe> connections = {});
LayerRecipe RecurrentLayer(const RecurrentRecipe& r, int16_t id = -1, int32_t layer_mode = 0,
                         std::vector<ConnectionRecipe> connections = {});
LayerRecipe ConvolutionLayer(const ConvolutionRecipe& c, int16_t id = -1, int32_t layer_mode = 0,
                           std::vector<ConnectionRecipe> connections = {});
LayerRecipe LstmLayer(const LstmRecipe& l, int16_t id = -1, int32_t layer_mode = 0,
                    std::vector<ConnectionRecipe> connections = {});
void WriteLayer(EngineRecordWriter* w, const LayerRecipe& l);

// A NeuralNetworkConfig. Written: version, n_inputs, n_outputs, layers_size
// (the layer count unless given), layers.
struct NetworkRecipe {
  uint16_t version = 2;
  uint16_t n_inputs = 0;
  uint16_t n_outputs = 0;
  std::optional<uint32_t> layers_size;
  std::vector<LayerRecipe> layers;
  Omit omit;
};
void WriteNetwork(EngineRecordWriter* w, const NetworkRecipe& n);
Bytes NetworkBytes(const NetworkRecipe& n);

}  // namespace qel_testing

#endif  // SPEECH_QEL_ENGINES_NET_TESTING_ENGINE_RECORD_BUILDERS_H_
