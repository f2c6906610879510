// Configuration of a fully connected layer with an auxiliary input: the
// DNN record of the main input and one optional matrix for the auxiliary
// values, n_auxiliary rows by n_outputs columns.
#ifndef SPEECH_QEL_ENGINES_NET_DNN_WITH_AUX_INPUT_LAYER_CONFIG_H_
#define SPEECH_QEL_ENGINES_NET_DNN_WITH_AUX_INPUT_LAYER_CONFIG_H_

#include <cstdint>

#include "speech/osvi/data/data_struct.h"
#include "speech/osvi/data/data_struct_reader.h"
#include "speech/qel/engines/net/dnn_layer_config.h"
#include "speech/qel/engines/net/matrix_field.h"
#include "speech/qel/engines/net/storage_type.h"

namespace qel {

class DnnWithAuxInputLayerConfig : public speech_data::DataStruct {
 public:
  DnnWithAuxInputLayerConfig() = default;
  ~DnnWithAuxInputLayerConfig() override;
  DnnWithAuxInputLayerConfig(const DnnWithAuxInputLayerConfig&) = delete;
  DnnWithAuxInputLayerConfig& operator=(const DnnWithAuxInputLayerConfig&) = delete;

  bool Read(speech_data::InputStream* stream) override;

  DnnLayerConfig base_dnn;
  // The auxiliary matrix's columns; nothing ties it to base_dnn.n_outputs.
  int32_t n_outputs = 0;
  int32_t n_auxiliary = 0;
  uint16_t version = 2;  // the reader's default is 1
  int32_t weight_type = TYPE_FLOAT;
  MatrixField* auxiliary_weight_matrix = nullptr;  // optional

 private:
  static const speech_data::DataField kFields[];
  static const speech_data::RecordTable kTable;
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_DNN_WITH_AUX_INPUT_LAYER_CONFIG_H_
