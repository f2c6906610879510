/*
 * Maps the tagged fields of a convolution layer record onto the struct through one table, which
 * both Read and the destructor use. Absent scalars take the defaults given there, while the array
 * counts are worked out from scalars of the same record. The version and weight_type together
 * decide where the filters are kept: in one of two plain arrays up to version 1, in a matrix field
 * for version 2.
 */
#include "speech/qel/engines/net/convolution_layer_config.h"

#include "speech/qel/engines/net/layer_record_fields.h"

namespace qel {

using R = ConvolutionLayerConfig;

// Needs lists record tags, not table positions: {10, 4, 3} is weight_type, n_filters and
// filter_dimension. By the Check texts, a version 1 float record with 4 filters of 3 values must
// bring 4 * 3 = 12 values in tag 7 and none in tag 9. filter_matrix has no Check, so users must
// expect a null pointer.
const speech_data::DataField ConvolutionLayerConfig::kFields[] = {
    DS_SCALAR(R, 1, n_inputs).Default(0),
    DS_SCALAR(R, 2, n_outputs).Default(0),
    DS_SCALAR(R, 17, version).Default(1),
    DS_SCALAR(R, 3, filter_dimension).Default(0),
    DS_SCALAR(R, 4, n_filters).Default(0),
    DS_SCALAR(R, 5, n_convolutions).Default(0),
    DS_SCALAR(R, 6, pooling_dimension).Default(0),
    DS_ARRAY(R, 7, OBSOLETE_filters, QEL_F(QEL_PRODUCT(n_filters, filter_dimension)))
        .Needs({10, 4, 3})
        .AlsoReads({17})
        .Check("0 == ((this->weight_type == TYPE_FLOAT && this->version <= 1) ? "
               "(this->n_filters * this->filter_dimension) : 0)"),
    DS_ARRAY(R, 9, OBSOLETE_filters_uint8, QEL_U(QEL_PRODUCT(n_filters, filter_dimension)))
        .Needs({10, 4, 3})
        .AlsoReads({17})
        .Check("0 == ((this->weight_type == TYPE_UINT8 && this->version <= 1) ? "
               "(this->n_filters * this->filter_dimension) : 0)"),
    DS_SCALAR(R, 11, OBSOLETE_filters_range_min).Default(0.0f),
    DS_SCALAR(R, 12, OBSOLETE_filters_range_max).Default(0.0f),
    QEL_OPTIONAL_MATRIX(R, 18, filter_matrix, QEL_COUNT(n_filters), QEL_COUNT(filter_dimension))
        .Needs({4, 3}),
    DS_SCALAR(R, 13, filters_dot_input_min).Default(1.0f),
    DS_SCALAR(R, 14, filters_dot_input_max).Default(0.0f),
    DS_ARRAY(R, 8, biases, QEL_COUNT(n_filters)).Needs({4}).Check("0 == (this->n_filters)"),
    DS_SCALAR(R, 10, weight_type).Default(TYPE_FLOAT),
    DS_SCALAR(R, 15, n_input_connections).Default(0),
    DS_ARRAY(R, 16, input_connection_ids, QEL_COUNT(n_input_connections))
        .Needs({15})
        .Check("0 == (this->n_input_connections)"),
};
const speech_data::RecordTable ConvolutionLayerConfig::kTable =
    DS_TABLE("ConvolutionLayerConfig", ConvolutionLayerConfig::kFields);

ConvolutionLayerConfig::~ConvolutionLayerConfig() { speech_data::ClearFields(kTable, this); }

bool ConvolutionLayerConfig::Read(speech_data::InputStream* stream) {
  return speech_data::ReadFields(kTable, this, stream);
}

}  // namespace qel
