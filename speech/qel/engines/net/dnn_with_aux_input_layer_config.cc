/*
 * Reads a DNN record nested under tag 1 together with the sizes and the optional weight matrix of
 * a second input.
 */
#include "speech/qel/engines/net/dnn_with_aux_input_layer_config.h"

#include "speech/qel/engines/net/layer_record_fields.h"

namespace qel {

using R = DnnWithAuxInputLayerConfig;

// Tags are numbered per record, so Needs({3, 2}) means this record's n_auxiliary and n_outputs,
// not fields of base_dnn.
const speech_data::DataField DnnWithAuxInputLayerConfig::kFields[] = {
    DS_NESTED(R, 1, base_dnn),
    DS_SCALAR(R, 2, n_outputs).Default(0),
    DS_SCALAR(R, 3, n_auxiliary).Default(0),
    DS_SCALAR(R, 4, version).Default(1),
    DS_SCALAR(R, 5, weight_type).Default(TYPE_FLOAT),
    QEL_OPTIONAL_MATRIX(R, 6, auxiliary_weight_matrix, QEL_COUNT(n_auxiliary), QEL_COUNT(n_outputs))
        .Needs({3, 2}),
};
const speech_data::RecordTable DnnWithAuxInputLayerConfig::kTable =
    DS_TABLE("DnnWithAuxInputLayerConfig", DnnWithAuxInputLayerConfig::kFields);

// The destructor of base_dnn runs after this body and clears its arrays through its own table.
DnnWithAuxInputLayerConfig::~DnnWithAuxInputLayerConfig() {
  speech_data::ClearFields(kTable, this);
}

bool DnnWithAuxInputLayerConfig::Read(speech_data::InputStream* stream) {
  return speech_data::ReadFields(kTable, this, stream);
}

}  // namespace qel
