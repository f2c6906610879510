/*
 * Describes a layer record in tables that the shared data reader interprets, so reading and
 * clearing need no per-field code here. kTable refers to kFields, whose config entry leads through
 * kConfigUnion to kConfigMembers. The typed accessors go by held_config_type_, not by the public
 * config_type, so they still answer correctly if config_type is changed after a read.
 */
#include "speech/qel/engines/net/layer_config.h"

#include "speech/qel/engines/net/convolution_layer_config.h"
#include "speech/qel/engines/net/dnn_layer_config.h"
#include "speech/qel/engines/net/dnn_with_aux_input_layer_config.h"
#include "speech/qel/engines/net/lstm_layer_config.h"
#include "speech/qel/engines/net/recurrent_layer_config.h"

namespace qel {

using R = LayerConfig;

// Ties each config_type value to its record type and name. The name ends up in error messages, as
// in "Failed to read config.lstm". A new kind needs an entry here besides its enum value and
// accessors.
const speech_data::UnionMember LayerConfig::kConfigMembers[] = {
    speech_data::Member<LstmLayerConfig>(kLstmLayerConfig, "lstm"),
    speech_data::Member<DnnLayerConfig>(kDnnLayerConfig, "dnn"),
    speech_data::Member<RecurrentLayerConfig>(kRecurrentLayerConfig, "recurrent"),
    speech_data::Member<ConvolutionLayerConfig>(kConvolutionLayerConfig, "convolution"),
    speech_data::Member<DnnWithAuxInputLayerConfig>(kDnnWithAuxInputLayerConfig,
                                                    "dnn_with_aux_input"),
};
// Takes both member pointers so that config and held_config_type_ are handled together; Held casts
// on the strength of that pairing.
const speech_data::UnionOps LayerConfig::kConfigUnion =
    speech_data::MakeUnionOps<&R::config, &R::held_config_type_>(LayerConfig::kConfigMembers);

// Field 1 is the union and names field 2, config_type, as its selector. The two arrays take their
// lengths from fields 4 and 8, which therefore have to come earlier in the stream although
// name_length is listed last. Each Check text states when its array may be missing, namely when
// its count is 0.
const speech_data::DataField LayerConfig::kFields[] = {
    speech_data::Union(1, "config", 2, &LayerConfig::kConfigUnion),
    DS_SCALAR(R, 2, config_type).Required(),
    DS_SCALAR(R, 6, layer_mode).Default(0),
    DS_SCALAR(R, 3, id).Default(-1),
    DS_SCALAR(R, 4, n_connections).Default(0),
    DS_STRUCT_ARRAY(R, 5, connections, &speech_data::CountOf<&R::n_connections>)
        .Needs({4})
        .Check("0 == (this->n_connections)"),
    DS_ARRAY(R, 7, name, &speech_data::CountOf<&R::name_length>)
        .Needs({8})
        .Check("0 == (this->name_length)"),
    DS_SCALAR(R, 8, name_length).Default(0),
};
const speech_data::RecordTable LayerConfig::kTable = DS_TABLE("LayerConfig", LayerConfig::kFields);

// Clears by the same table that Read fills from, so an owned field left out of kFields would not
// be released here.
LayerConfig::~LayerConfig() { speech_data::ClearFields(kTable, this); }

bool LayerConfig::Read(speech_data::InputStream* stream) {
  return speech_data::ReadFields(kTable, this, stream);
}

const LstmLayerConfig* LayerConfig::lstm() const { return Held<LstmLayerConfig>(kLstmLayerConfig); }
const DnnLayerConfig* LayerConfig::dnn() const { return Held<DnnLayerConfig>(kDnnLayerConfig); }
const RecurrentLayerConfig* LayerConfig::recurrent() const {
  return Held<RecurrentLayerConfig>(kRecurrentLayerConfig);
}
const ConvolutionLayerConfig* LayerConfig::convolution() const {
  return Held<ConvolutionLayerConfig>(kConvolutionLayerConfig);
}
const DnnWithAuxInputLayerConfig* LayerConfig::dnn_with_aux_input() const {
  return Held<DnnWithAuxInputLayerConfig>(kDnnWithAuxInputLayerConfig);
}
// Held is a const method that returns a non-const pointer, so the const and mutable accessors
// share the same kind test and cast.
LstmLayerConfig* LayerConfig::mutable_lstm() { return Held<LstmLayerConfig>(kLstmLayerConfig); }
DnnLayerConfig* LayerConfig::mutable_dnn() { return Held<DnnLayerConfig>(kDnnLayerConfig); }
RecurrentLayerConfig* LayerConfig::mutable_recurrent() {
  return Held<RecurrentLayerConfig>(kRecurrentLayerConfig);
}
ConvolutionLayerConfig* LayerConfig::mutable_convolution() {
  return Held<ConvolutionLayerConfig>(kConvolutionLayerConfig);
}
DnnWithAuxInputLayerConfig* LayerConfig::mutable_dnn_with_aux_input() {
  return Held<DnnWithAuxInputLayerConfig>(kDnnWithAuxInputLayerConfig);
}

}  // namespace qel
