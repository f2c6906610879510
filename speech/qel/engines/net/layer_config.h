// One layer of a network: its id, role bits, outgoing connections, optional
// name and, as a union selected by config_type, the record of its kind.
#ifndef SPEECH_QEL_ENGINES_NET_LAYER_CONFIG_H_
#define SPEECH_QEL_ENGINES_NET_LAYER_CONFIG_H_

#include <cstdint>

#include "speech/osvi/data/data_struct.h"
#include "speech/osvi/data/data_struct_reader.h"
#include "speech/qel/engines/net/connection.h"

namespace qel {

class ConvolutionLayerConfig;
class DnnLayerConfig;
class DnnWithAuxInputLayerConfig;
class LstmLayerConfig;
class RecurrentLayerConfig;

// Values of config_type.
enum LayerConfigType : int32_t {
  kLstmLayerConfig = 0,
  kDnnLayerConfig = 1,
  kRecurrentLayerConfig = 2,
  kConvolutionLayerConfig = 3,
  kDnnWithAuxInputLayerConfig = 4,
};

// Role bits of layer_mode.
enum LayerMode : int32_t {
  kInputLayer = 1,
  kOutputLayer = 2,
  kFramesLastToFirst = 8,
};

class LayerConfig : public speech_data::DataStruct {
 public:
  LayerConfig() = default;
  ~LayerConfig() override;
  LayerConfig(const LayerConfig&) = delete;
  LayerConfig& operator=(const LayerConfig&) = delete;

  bool Read(speech_data::InputStream* stream) override;

  // The record held by `config` as its kind, or null when config holds
  // another kind (or nothing). A read record always holds the kind that
  // config_type names.
  const LstmLayerConfig* lstm() const;
  const DnnLayerConfig* dnn() const;
  const RecurrentLayerConfig* recurrent() const;
  const ConvolutionLayerConfig* convolution() const;
  const DnnWithAuxInputLayerConfig* dnn_with_aux_input() const;
  LstmLayerConfig* mutable_lstm();
  DnnLayerConfig* mutable_dnn();
  RecurrentLayerConfig* mutable_recurrent();
  ConvolutionLayerConfig* mutable_convolution();
  DnnWithAuxInputLayerConfig* mutable_dnn_with_aux_input();
  // The config_type value of the record `config` holds, or -1.
  int32_t held_config_type() const { return held_config_type_; }

  speech_data::DataStruct* config = nullptr;  // owned
  int32_t config_type = kDnnLayerConfig;
  int32_t layer_mode = 0;  // LayerMode bits
  int16_t id = -1;         // unique in the network
  uint16_t n_connections = 0;
  Connection* connections = nullptr;  // n_connections, owned
  // name_length bytes, the last a NUL; the name is the first
  // name_length - 1 of them.
  uint8_t* name = nullptr;
  uint8_t name_length = 0;

 private:
  template <typename T>
  T* Held(int32_t type) const {
    return held_config_type_ == type ? static_cast<T*>(config) : nullptr;
  }

  int32_t held_config_type_ = -1;

  static const speech_data::UnionMember kConfigMembers[];
  static const speech_data::UnionOps kConfigUnion;
  static const speech_data::DataField kFields[];
  static const speech_data::RecordTable kTable;
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_LAYER_CONFIG_H_
