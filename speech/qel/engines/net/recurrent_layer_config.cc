/*
 * Describes the stored form of a recurrent layer as a table of field ids, from which the same
 * generic code both reads the record and clears it. Fields may depend on earlier ones: sizes,
 * weight type and connection counts have to arrive before the arrays they govern. Read fills the
 * members through the table, and the destructor walks it again.
 */
#include "speech/qel/engines/net/recurrent_layer_config.h"

#include "speech/qel/engines/net/layer_record_fields.h"

namespace qel {

using R = RecurrentLayerConfig;

// Needs lists ids that must precede the field, AlsoReads names the version its size also depends
// on, and Check is the condition under which the field may be absent. With 3 outputs, 2 inputs,
// float weights and version 1, missing OBSOLETE_weights fail as 6 is not 0; in version 2 they may
// be left out. The check strings repeat the size expressions, so change both together.
const speech_data::DataField RecurrentLayerConfig::kFields[] = {
    DS_SCALAR(R, 1, n_inputs).Default(0),
    DS_SCALAR(R, 2, n_outputs).Default(0),
    DS_SCALAR(R, 3, activation).Default(RECTIFIED_LINEAR),
    DS_SCALAR(R, 23, version).Default(1),
    DS_ARRAY(R, 4, OBSOLETE_weights, QEL_F(QEL_PRODUCT(n_outputs, n_inputs)))
        .Needs({9, 2, 1})
        .AlsoReads({23})
        .Check("0 == ((this->weight_type == TYPE_FLOAT && this->version <= 1) ? "
               "(this->n_outputs * this->n_inputs) : 0)"),
    DS_ARRAY(R, 7, OBSOLETE_weights_uint8, QEL_U(QEL_PRODUCT(n_outputs, n_inputs)))
        .Needs({9, 2, 1})
        .AlsoReads({23})
        .Check("0 == ((this->weight_type == TYPE_UINT8 && this->version <= 1) ? "
               "(this->n_outputs * this->n_inputs) : 0)"),
    DS_SCALAR(R, 10, OBSOLETE_weights_range_min).Default(0.0f),
    DS_SCALAR(R, 11, OBSOLETE_weights_range_max).Default(0.0f),
    DS_SCALAR(R, 14, OBSOLETE_weight_dot_input_min).Default(1.0f),
    DS_SCALAR(R, 15, OBSOLETE_weight_dot_input_max).Default(0.0f),
    DS_ARRAY(R, 5, biases, QEL_COUNT(n_outputs)).Needs({2}).Check("0 == (this->n_outputs)"),
    DS_ARRAY(R, 6, OBSOLETE_recurrent_weights, QEL_F(QEL_PRODUCT(n_outputs, n_outputs)))
        .Needs({9, 2})
        .AlsoReads({23})
        .Required(),
    DS_ARRAY(R, 8, OBSOLETE_recurrent_weights_uint8, QEL_U(QEL_PRODUCT(n_outputs, n_outputs)))
        .Needs({9, 2})
        .AlsoReads({23})
        .Required(),
    DS_SCALAR(R, 12, OBSOLETE_recurrent_weights_range_min).Default(0.0f),
    DS_SCALAR(R, 13, OBSOLETE_recurrent_weights_range_max).Default(0.0f),
    DS_SCALAR(R, 16, recurrent_dot_hidden_min).Default(1.0f),
    DS_SCALAR(R, 17, recurrent_dot_hidden_max).Default(0.0f),
    DS_SCALAR(R, 9, weight_type).Default(TYPE_FLOAT),
    DS_SCALAR(R, 18, n_input_connections).Default(0),
    DS_ARRAY(R, 19, input_connection_ids, QEL_COUNT(n_input_connections))
        .Needs({18})
        .Check("0 == (this->n_input_connections)"),
    QEL_MATRIX_ARRAY(R, 20, weight_matrices, QEL_COUNT(n_input_connections),
                     QEL_COUNT(n_inputs), QEL_COUNT(n_outputs))
        .Needs({18, 1, 2})
        .Check("0 == (this->n_input_connections)"),
    DS_ARRAY(R, 21, weight_dot_input_min, QEL_COUNT(n_input_connections))
        .Needs({18})
        .Check("0 == (this->n_input_connections)"),
    DS_ARRAY(R, 22, weight_dot_input_max, QEL_COUNT(n_input_connections))
        .Needs({18})
        .Check("0 == (this->n_input_connections)"),
    QEL_OPTIONAL_MATRIX(R, 24, recurrent_weight_matrix, QEL_COUNT(n_outputs), QEL_COUNT(n_outputs))
        .Needs({2}),
};
const speech_data::RecordTable RecurrentLayerConfig::kTable =
    DS_TABLE("RecurrentLayerConfig", RecurrentLayerConfig::kFields);

// The array members are raw pointers that no other code in this class releases, so a new array
// must get a table entry.
RecurrentLayerConfig::~RecurrentLayerConfig() { speech_data::ClearFields(kTable, this); }

// An absent version becomes 1 here, although a newly constructed object says 2.
bool RecurrentLayerConfig::Read(speech_data::InputStream* stream) {
  return speech_data::ReadFields(kTable, this, stream);
}

}  // namespace qel
