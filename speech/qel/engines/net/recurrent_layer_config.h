// Configuration of a simple recurrent layer. Version 1 keeps the input and
// recurrent weights in the OBSOLETE_ arrays; version 2 keeps one matrix
// field per input connection (n_inputs rows by n_outputs columns) and one
// recurrent matrix (n_outputs by n_outputs). The two OBSOLETE_recurrent
// arrays are required in every version (of size 0 in version 2).
#ifndef SPEECH_QEL_ENGINES_NET_RECURRENT_LAYER_CONFIG_H_
#define SPEECH_QEL_ENGINES_NET_RECURRENT_LAYER_CONFIG_H_

#include <cstdint>

#include "speech/osvi/data/data_struct.h"
#include "speech/osvi/data/data_struct_reader.h"
#include "speech/qel/engines/net/matrix_field.h"
#include "speech/qel/engines/net/storage_type.h"

namespace qel {

class RecurrentLayerConfig : public speech_data::DataStruct {
 public:
  RecurrentLayerConfig() = default;
  ~RecurrentLayerConfig() override;
  RecurrentLayerConfig(const RecurrentLayerConfig&) = delete;
  RecurrentLayerConfig& operator=(const RecurrentLayerConfig&) = delete;

  bool Read(speech_data::InputStream* stream) override;

  int32_t n_inputs = 0;
  int32_t n_outputs = 0;
  int32_t activation = RECTIFIED_LINEAR;  // an ActivationFunctionType
  uint16_t version = 2;                   // the reader's default is 1
  float* OBSOLETE_weights = nullptr;          // n_outputs x n_inputs
  uint8_t* OBSOLETE_weights_uint8 = nullptr;  // n_outputs x n_inputs
  float OBSOLETE_weights_range_min = 0.0f;
  float OBSOLETE_weights_range_max = 0.0f;
  float OBSOLETE_weight_dot_input_min = 1.0f;
  float OBSOLETE_weight_dot_input_max = 0.0f;
  float* biases = nullptr;                              // n_outputs
  float* OBSOLETE_recurrent_weights = nullptr;          // n_outputs x n_outputs
  uint8_t* OBSOLETE_recurrent_weights_uint8 = nullptr;  // n_outputs x n_outputs
  float OBSOLETE_recurrent_weights_range_min = 0.0f;
  float OBSOLETE_recurrent_weights_range_max = 0.0f;
  float recurrent_dot_hidden_min = 1.0f;
  float recurrent_dot_hidden_max = 0.0f;
  int32_t weight_type = TYPE_FLOAT;  // a StorageType
  uint16_t n_input_connections = 0;
  int16_t* input_connection_ids = nullptr;  // n_input_connections
  MatrixField* weight_matrices = nullptr;   // n_input_connections
  float* weight_dot_input_min = nullptr;    // n_input_connections
  float* weight_dot_input_max = nullptr;    // n_input_connections
  MatrixField* recurrent_weight_matrix = nullptr;  // optional

 private:
  static const speech_data::DataField kFields[];
  static const speech_data::RecordTable kTable;
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_RECURRENT_LAYER_CONFIG_H_
