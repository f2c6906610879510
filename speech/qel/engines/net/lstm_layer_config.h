// Configuration of an LSTM layer with peephole connections, optional
// coupling of the input and forget gates, optional cell clipping and an
// optional projection. Version 1 keeps every weight matrix in the OBSOLETE_
// arrays; version 2 keeps one matrix field per input connection for each of
// the four gate inputs (n_cells rows by n_inputs columns), and single matrix
// fields for the recurrent weights (n_cells by n_outputs), the projection
// (n_outputs by n_cells) and the peepholes (n_cells by 1). With
// couple_input_forget_gates set there is no separate forget gate input:
// the forget input arrays are empty and input_biases holds 3 x n_cells
// values instead of 4 x n_cells.
#ifndef SPEECH_QEL_ENGINES_NET_LSTM_LAYER_CONFIG_H_
#define SPEECH_QEL_ENGINES_NET_LSTM_LAYER_CONFIG_H_

#include <cstdint>

#include "speech/osvi/data/data_struct.h"
#include "speech/osvi/data/data_struct_reader.h"
#include "speech/qel/engines/net/matrix_field.h"
#include "speech/qel/engines/net/storage_type.h"

namespace qel {

class LstmLayerConfig : public speech_data::DataStruct {
 public:
  LstmLayerConfig() = default;
  ~LstmLayerConfig() override;
  LstmLayerConfig(const LstmLayerConfig&) = delete;
  LstmLayerConfig& operator=(const LstmLayerConfig&) = delete;

  bool Read(speech_data::InputStream* stream) override;

  int32_t n_inputs = 0;
  int32_t n_outputs = 0;
  int32_t n_cells = 0;
  float cell_limit = 0.0f;
  bool has_projection_matrix = false;
  uint16_t n_input_connections = 0;
  int16_t* input_connection_ids = nullptr;  // n_input_connections
  uint16_t version = 2;  // the reader's default is 1
  float* OBSOLETE_input_to_input_weights = nullptr;  // n_cells x n_inputs
  uint8_t* OBSOLETE_input_to_input_weights_uint8 = nullptr;  // n_cells x n_inputs
  float OBSOLETE_input_to_input_weights_range_min = 0.0f;
  float OBSOLETE_input_to_input_weights_range_max = 0.0f;
  float OBSOLETE_input_to_input_dot_input_min = 1.0f;
  float OBSOLETE_input_to_input_dot_input_max = 0.0f;
  MatrixField* input_to_input_weight_matrices = nullptr;  // n_input_connections
  float* input_to_input_dot_input_min = nullptr;  // as many
  float* input_to_input_dot_input_max = nullptr;  // as many
  float* OBSOLETE_input_to_forget_weights = nullptr;  // n_cells x n_inputs
  uint8_t* OBSOLETE_input_to_forget_weights_uint8 = nullptr;  // n_cells x n_inputs
  float OBSOLETE_input_to_forget_weights_range_min = 0.0f;
  float OBSOLETE_input_to_forget_weights_range_max = 0.0f;
  float OBSOLETE_input_to_forget_dot_input_min = 1.0f;
  float OBSOLETE_input_to_forget_dot_input_max = 0.0f;
  bool couple_input_forget_gates = false;  // no separate forget gate input
  MatrixField* input_to_forget_weight_matrices = nullptr;  // n_input_connections, or 0 when coupled
  float* input_to_forget_dot_input_min = nullptr;  // as many
  float* input_to_forget_dot_input_max = nullptr;  // as many
  float* OBSOLETE_input_to_cell_weights = nullptr;  // n_cells x n_inputs
  uint8_t* OBSOLETE_input_to_cell_weights_uint8 = nullptr;  // n_cells x n_inputs
  float OBSOLETE_input_to_cell_weights_range_min = 0.0f;
  float OBSOLETE_input_to_cell_weights_range_max = 0.0f;
  float OBSOLETE_input_to_cell_dot_input_min = 1.0f;
  float OBSOLETE_input_to_cell_dot_input_max = 0.0f;
  MatrixField* input_to_cell_weight_matrices = nullptr;  // n_input_connections
  float* input_to_cell_dot_input_min = nullptr;  // as many
  float* input_to_cell_dot_input_max = nullptr;  // as many
  float* OBSOLETE_input_to_output_weights = nullptr;  // n_cells x n_inputs
  uint8_t* OBSOLETE_input_to_output_weights_uint8 = nullptr;  // n_cells x n_inputs
  float OBSOLETE_input_to_output_weights_range_min = 0.0f;
  float OBSOLETE_input_to_output_weights_range_max = 0.0f;
  float OBSOLETE_input_to_output_dot_input_min = 1.0f;
  float OBSOLETE_input_to_output_dot_input_max = 0.0f;
  MatrixField* input_to_output_weight_matrices = nullptr;  // n_input_connections
  float* input_to_output_dot_input_min = nullptr;  // as many
  float* input_to_output_dot_input_max = nullptr;  // as many
  float* OBSOLETE_recurrent_to_input_weights = nullptr;  // n_cells x n_outputs
  uint8_t* OBSOLETE_recurrent_to_input_weights_uint8 = nullptr;  // n_cells x n_outputs
  float OBSOLETE_recurrent_to_input_weights_range_min = 0.0f;
  float OBSOLETE_recurrent_to_input_weights_range_max = 0.0f;
  MatrixField* recurrent_to_input_weights_matrix = nullptr;  // optional
  float recurrent_to_input_dot_input_min = 1.0f;
  float recurrent_to_input_dot_input_max = 0.0f;
  float* OBSOLETE_recurrent_to_forget_weights = nullptr;  // n_cells x n_outputs
  uint8_t* OBSOLETE_recurrent_to_forget_weights_uint8 = nullptr;  // n_cells x n_outputs
  float OBSOLETE_recurrent_to_forget_weights_range_min = 0.0f;
  float OBSOLETE_recurrent_to_forget_weights_range_max = 0.0f;
  MatrixField* recurrent_to_forget_weights_matrix = nullptr;  // optional
  float recurrent_to_forget_dot_input_min = 1.0f;
  float recurrent_to_forget_dot_input_max = 0.0f;
  float* OBSOLETE_recurrent_to_cell_weights = nullptr;  // n_cells x n_outputs
  uint8_t* OBSOLETE_recurrent_to_cell_weights_uint8 = nullptr;  // n_cells x n_outputs
  float OBSOLETE_recurrent_to_cell_weights_range_min = 0.0f;
  float OBSOLETE_recurrent_to_cell_weights_range_max = 0.0f;
  MatrixField* recurrent_to_cell_weights_matrix = nullptr;  // optional
  float recurrent_to_cell_dot_input_min = 1.0f;
  float recurrent_to_cell_dot_input_max = 0.0f;
  float* OBSOLETE_recurrent_to_output_weights = nullptr;  // n_cells x n_outputs
  uint8_t* OBSOLETE_recurrent_to_output_weights_uint8 = nullptr;  // n_cells x n_outputs
  float OBSOLETE_recurrent_to_output_weights_range_min = 0.0f;
  float OBSOLETE_recurrent_to_output_weights_range_max = 0.0f;
  MatrixField* recurrent_to_output_weights_matrix = nullptr;  // optional
  float recurrent_to_output_dot_input_min = 1.0f;
  float recurrent_to_output_dot_input_max = 0.0f;
  float* OBSOLETE_output_weights = nullptr;  // n_outputs x n_cells, with a projection
  uint8_t* OBSOLETE_output_weights_uint8 = nullptr;  // n_outputs x n_cells, with a projection
  float OBSOLETE_output_weights_range_min = 0.0f;
  float OBSOLETE_output_weights_range_max = 0.0f;
  MatrixField* output_weights_matrix = nullptr;  // optional: the projection
  float output_weights_dot_block_output_min = 1.0f;
  float output_weights_dot_block_output_max = 0.0f;
  float* input_biases = nullptr;  // (couple_input_forget_gates ? 3 : 4) x n_cells
  float* output_biases = nullptr;  // n_outputs
  float* OBSOLETE_input_gate_weights = nullptr;  // n_cells
  uint8_t* OBSOLETE_input_gate_weights_uint8 = nullptr;  // n_cells
  float OBSOLETE_input_gate_weights_range_min = 0.0f;
  float OBSOLETE_input_gate_weights_range_max = 0.0f;
  MatrixField* input_gate_weights_matrix = nullptr;  // optional: n_cells peephole values
  float input_gate_dot_cell_min = 1.0f;
  float input_gate_dot_cell_max = 0.0f;
  float* OBSOLETE_forget_gate_weights = nullptr;  // n_cells
  uint8_t* OBSOLETE_forget_gate_weights_uint8 = nullptr;  // n_cells
  float OBSOLETE_forget_gate_weights_range_min = 0.0f;
  float OBSOLETE_forget_gate_weights_range_max = 0.0f;
  MatrixField* forget_gate_weights_matrix = nullptr;  // optional: n_cells peephole values
  float forget_gate_dot_cell_min = 1.0f;
  float forget_gate_dot_cell_max = 0.0f;
  float* OBSOLETE_output_gate_weights = nullptr;  // n_cells
  uint8_t* OBSOLETE_output_gate_weights_uint8 = nullptr;  // n_cells
  float OBSOLETE_output_gate_weights_range_min = 0.0f;
  float OBSOLETE_output_gate_weights_range_max = 0.0f;
  MatrixField* output_gate_weights_matrix = nullptr;  // optional: n_cells peephole values
  float output_gate_dot_cell_min = 1.0f;
  float output_gate_dot_cell_max = 0.0f;
  int32_t weight_type = TYPE_FLOAT;  // a StorageType

 private:
  static const speech_data::DataField kFields[];
  static const speech_data::RecordTable kTable;
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_LSTM_LAYER_CONFIG_H_
