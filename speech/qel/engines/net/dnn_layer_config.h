// Configuration of a fully connected layer. Version 1 keeps the weights in
// the OBSOLETE_ arrays (one float and one uint8 array, scalar ranges);
// version 2 keeps one matrix field per input connection, n_inputs rows by
// n_outputs columns, multiplied by the data of input_connection_ids[k].
#ifndef SPEECH_QEL_ENGINES_NET_DNN_LAYER_CONFIG_H_
#define SPEECH_QEL_ENGINES_NET_DNN_LAYER_CONFIG_H_

#include <cstdint>

#include "speech/osvi/data/data_struct.h"
#include "speech/osvi/data/data_struct_reader.h"
#include "speech/qel/engines/net/matrix_field.h"
#include "speech/qel/engines/net/storage_type.h"

namespace qel {

class DnnLayerConfig : public speech_data::DataStruct {
 public:
  DnnLayerConfig() = default;
  ~DnnLayerConfig() override;
  DnnLayerConfig(const DnnLayerConfig&) = delete;
  DnnLayerConfig& operator=(const DnnLayerConfig&) = delete;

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
  float* biases = nullptr;  // n_outputs
  int32_t weight_type = TYPE_FLOAT;  // a StorageType
  uint16_t n_input_connections = 0;
  int16_t* input_connection_ids = nullptr;  // n_input_connections
  MatrixField* weight_matrices = nullptr;   // n_input_connections
  float* weight_dot_input_min = nullptr;    // n_input_connections
  float* weight_dot_input_max = nullptr;    // n_input_connections

 private:
  static const speech_data::DataField kFields[];
  static const speech_data::RecordTable kTable;
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_DNN_LAYER_CONFIG_H_
