/*
 * Turns a fully connected layer record into a struct by way of one field table, which the
 * destructor uses again to clear the arrays. Up to version 1 the weights are a single array picked
 * by weight_type; in version 2 each input connection brings its own matrix and product range.
 * Array counts come from other fields of the same record, so every array entry names the tags it
 * depends on.
 */
#include "speech/qel/engines/net/dnn_layer_config.h"

#include "speech/qel/engines/net/layer_record_fields.h"

namespace qel {

using R = DnnLayerConfig;

// An absent array passes its Check only when the expected count is 0: with n_input_connections at
// 1, a record without tag 15 is refused as "0 vs. 1". A record without tag 17 counts as version 1,
// although a newly constructed object says 2, and so must carry the old weight array.
const speech_data::DataField DnnLayerConfig::kFields[] = {
    DS_SCALAR(R, 1, n_inputs).Default(0),
    DS_SCALAR(R, 2, n_outputs).Default(0),
    DS_SCALAR(R, 3, activation).Default(RECTIFIED_LINEAR),
    DS_SCALAR(R, 17, version).Default(1),
    DS_ARRAY(R, 4, OBSOLETE_weights, QEL_F(QEL_PRODUCT(n_outputs, n_inputs)))
        .Needs({7, 2, 1})
        .AlsoReads({17})
        .Check("0 == ((this->weight_type == TYPE_FLOAT && this->version <= 1) ? "
               "(this->n_outputs * this->n_inputs) : 0)"),
    DS_ARRAY(R, 6, OBSOLETE_weights_uint8, QEL_U(QEL_PRODUCT(n_outputs, n_inputs)))
        .Needs({7, 2, 1})
        .AlsoReads({17})
        .Check("0 == ((this->weight_type == TYPE_UINT8 && this->version <= 1) ? "
               "(this->n_outputs * this->n_inputs) : 0)"),
    DS_SCALAR(R, 8, OBSOLETE_weights_range_min).Default(0.0f),
    DS_SCALAR(R, 9, OBSOLETE_weights_range_max).Default(0.0f),
    DS_SCALAR(R, 10, OBSOLETE_weight_dot_input_min).Default(1.0f),
    DS_SCALAR(R, 11, OBSOLETE_weight_dot_input_max).Default(0.0f),
    DS_ARRAY(R, 5, biases, QEL_COUNT(n_outputs)).Needs({2}).Check("0 == (this->n_outputs)"),
    DS_SCALAR(R, 7, weight_type).Default(TYPE_FLOAT),
    DS_SCALAR(R, 12, n_input_connections).Default(0),
    DS_ARRAY(R, 13, input_connection_ids, QEL_COUNT(n_input_connections))
        .Needs({12})
        .Check("0 == (this->n_input_connections)"),
    QEL_MATRIX_ARRAY(R, 14, weight_matrices, QEL_COUNT(n_input_connections),
                     QEL_COUNT(n_inputs), QEL_COUNT(n_outputs))
        .Needs({12, 1, 2})
        .Check("0 == (this->n_input_connections)"),
    DS_ARRAY(R, 15, weight_dot_input_min, QEL_COUNT(n_input_connections))
        .Needs({12})
        .Check("0 == (this->n_input_connections)"),
    DS_ARRAY(R, 16, weight_dot_input_max, QEL_COUNT(n_input_connections))
        .Needs({12})
        .Check("0 == (this->n_input_connections)"),
};
const speech_data::RecordTable DnnLayerConfig::kTable =
    DS_TABLE("DnnLayerConfig", DnnLayerConfig::kFields);

DnnLayerConfig::~DnnLayerConfig() { speech_data::ClearFields(kTable, this); }

bool DnnLayerConfig::Read(speech_data::InputStream* stream) {
  return speech_data::ReadFields(kTable, this, stream);
}

}  // namespace qel
