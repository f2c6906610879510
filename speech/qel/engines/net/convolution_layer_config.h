// Configuration of a convolution layer: n_filters filters of
// filter_dimension values, one bias per filter and, in version 2, one
// filter matrix (n_filters rows by filter_dimension columns); the product
// ranges are scalars in both versions.
#ifndef SPEECH_QEL_ENGINES_NET_CONVOLUTION_LAYER_CONFIG_H_
#define SPEECH_QEL_ENGINES_NET_CONVOLUTION_LAYER_CONFIG_H_

#include <cstdint>

#include "speech/osvi/data/data_struct.h"
#include "speech/osvi/data/data_struct_reader.h"
#include "speech/qel/engines/net/matrix_field.h"
#include "speech/qel/engines/net/storage_type.h"

namespace qel {

class ConvolutionLayerConfig : public speech_data::DataStruct {
 public:
  ConvolutionLayerConfig() = default;
  ~ConvolutionLayerConfig() override;
  ConvolutionLayerConfig(const ConvolutionLayerConfig&) = delete;
  ConvolutionLayerConfig& operator=(const ConvolutionLayerConfig&) = delete;

  bool Read(speech_data::InputStream* stream) override;

  int32_t n_inputs = 0;
  int32_t n_outputs = 0;
  uint16_t version = 2;  // the reader's default is 1
  int32_t filter_dimension = 0;
  int32_t n_filters = 0;
  int32_t n_convolutions = 0;
  int32_t pooling_dimension = 0;
  float* OBSOLETE_filters = nullptr;          // n_filters x filter_dimension
  uint8_t* OBSOLETE_filters_uint8 = nullptr;  // n_filters x filter_dimension
  float OBSOLETE_filters_range_min = 0.0f;
  float OBSOLETE_filters_range_max = 0.0f;
  MatrixField* filter_matrix = nullptr;  // optional
  float filters_dot_input_min = 1.0f;
  float filters_dot_input_max = 0.0f;
  float* biases = nullptr;  // n_filters
  int32_t weight_type = TYPE_FLOAT;  // a StorageType
  uint16_t n_input_connections = 0;
  int16_t* input_connection_ids = nullptr;  // n_input_connections

 private:
  static const speech_data::DataField kFields[];
  static const speech_data::RecordTable kTable;
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_CONVOLUTION_LAYER_CONFIG_H_
