#include "speech/qel/engines/net/layer_config.h"

#include "speech/qel/engines/net/dnn_layer_config.h"

namespace qel {

using R = LayerConfig;

const speech_data::UnionMember LayerConfig::kConfigMembers[] = {
    speech_data::Member<DnnLayerConfig>(kDnnLayerConfig, "dnn"),
};
const speech_data::UnionOps LayerConfig::kConfigUnion =
    speech_data::MakeUnionOps<&R::config, &R::held_config_type_>(LayerConfig::kConfigMembers);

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

LayerConfig::~LayerConfig() { speech_data::ClearFields(kTable, this); }

bool LayerConfig::Read(speech_data::InputStream* stream) {
  return speech_data::ReadFields(kTable, this, stream);
}

const DnnLayerConfig* LayerConfig::dnn() const { return Held<DnnLayerConfig>(kDnnLayerConfig); }
DnnLayerConfig* LayerConfig::mutable_dnn() { return Held<DnnLayerConfig>(kDnnLayerConfig); }

}  // namespace qel
