/*
 * Describes how an LSTM layer record is read, sized and released, through one table of fields.
 * Read and the destructor both pass that table to the shared field functions, which work on the
 * record through it, so neither names a single member. Each array entry carries an expression that
 * computes its element count from scalars of the same record. Version-1 weights and version-2
 * matrices have separate entries, and the record's version and weight type decide which version-1
 * arrays have elements. Reading does not turn one layout into the other;
 * UpdateLayerRecordToVersion2 does that as a separate step.
 */
#include "speech/qel/engines/net/lstm_layer_config.h"

#include "speech/qel/engines/net/layer_record_fields.h"

namespace qel {
namespace {

using speech_data::DataStruct;

// Element count of input_biases, which holds one block of n_cells values per gate or cell input:
// four blocks normally, three when the forget gate is coupled and has no input of its own. With 64
// cells that is 256 values, or 192 when coupled. The function matches the SizeExpression
// signature, so it gets the base type and casts down without a check; it may be used only in the
// table of LstmLayerConfig.
int64_t InputBiasCount(const DataStruct* record) {
  const LstmLayerConfig* r = static_cast<const LstmLayerConfig*>(record);
  // A negative cell count gives the same -1 that RowsTimesCols uses for a size that cannot be
  // formed, whatever the count was. Without this line, -5 cells would give -20 or -15 depending on
  // the coupling. Zero cells pass through and give a count of 0.
  if (r->n_cells < 0) return -1;
  // The cell count is widened before the multiplication, so the product is formed in 64 bits.
  // 600,000,000 cells in four blocks make 2,400,000,000, more than a signed 32-bit integer can
  // hold. The factors 3 and 4 are repeated in the Check text of field 9 and have to change
  // together with it.
  return (r->couple_input_forget_gates ? 3 : 4) * static_cast<int64_t>(r->n_cells);
}

// The forget gate's input arrays: one entry per input connection, none when
// the gate is coupled to the input gate.
int64_t UncoupledConnections(const DataStruct* record) {
  // The same unchecked downcast as in InputBiasCount, with the same condition that the record
  // really is an LstmLayerConfig.
  const LstmLayerConfig* r = static_cast<const LstmLayerConfig*>(record);
  // Fields 86, 87 and 88 share this count, which keeps the matrices and their min and max entries
  // the same length: two connections give 2 of each, or 0 of each when coupled. No negative case
  // is needed because n_input_connections is an unsigned 16-bit value. UpdateLstmInputs follows
  // the same rule by making no forget-gate input arrays for a coupled record.
  return r->couple_input_forget_gates ? 0 : r->n_input_connections;
}

}  // namespace

using R = LstmLayerConfig;

// Needs and AlsoReads refer to fields by id, not by position, and together name what the entry's
// size expression reads. For field 6 these are 20, 3 and 1 (weight_type, n_cells, n_inputs) plus
// 95 (version). Check repeats an array's count as text, so a changed expression means changing the
// ids and the text too. Version-1 weights come in float and uint8 pairs of which at most one has
// elements: 64 cells, 40 inputs and uint8 weights in version 1 give field 14 2560 elements and
// field 6 none; in version 2 both have none.
const speech_data::DataField LstmLayerConfig::kFields[] = {
    DS_SCALAR(R, 1, n_inputs).Default(0),
    DS_SCALAR(R, 2, n_outputs).Default(0),
    DS_SCALAR(R, 3, n_cells).Default(0),
    DS_SCALAR(R, 4, cell_limit).Default(0.0f),
    DS_SCALAR(R, 5, has_projection_matrix).Default(false),
    DS_SCALAR(R, 81, n_input_connections).Default(0),
    DS_ARRAY(R, 82, input_connection_ids, QEL_COUNT(n_input_connections))
        .Needs({81})
        .Check("0 == (this->n_input_connections)"),
    DS_SCALAR(R, 95, version).Default(1),
    DS_ARRAY(R, 6, OBSOLETE_input_to_input_weights, QEL_F(QEL_PRODUCT(n_cells, n_inputs)))
        .Needs({20, 3, 1})
        .AlsoReads({95})
        .Check("0 == ((this->weight_type == TYPE_FLOAT && this->version <= 1) ? "
               "(this->n_cells * this->n_inputs) : 0)"),
    DS_ARRAY(R, 14, OBSOLETE_input_to_input_weights_uint8, QEL_U(QEL_PRODUCT(n_cells, n_inputs)))
        .Needs({20, 3, 1})
        .AlsoReads({95})
        .Check("0 == ((this->weight_type == TYPE_UINT8 && this->version <= 1) ? "
               "(this->n_cells * this->n_inputs) : 0)"),
    DS_SCALAR(R, 21, OBSOLETE_input_to_input_weights_range_min).Default(0.0f),
    DS_SCALAR(R, 22, OBSOLETE_input_to_input_weights_range_max).Default(0.0f),
    DS_SCALAR(R, 57, OBSOLETE_input_to_input_dot_input_min).Default(1.0f),
    DS_SCALAR(R, 58, OBSOLETE_input_to_input_dot_input_max).Default(0.0f),
    QEL_MATRIX_ARRAY(R, 83, input_to_input_weight_matrices, QEL_COUNT(n_input_connections),
                     QEL_COUNT(n_cells), QEL_COUNT(n_inputs))
        .Needs({81, 3, 1})
        .Check("0 == (this->n_input_connections)"),
    DS_ARRAY(R, 84, input_to_input_dot_input_min, QEL_COUNT(n_input_connections))
        .Needs({81})
        .Check("0 == (this->n_input_connections)"),
    DS_ARRAY(R, 85, input_to_input_dot_input_max, QEL_COUNT(n_input_connections))
        .Needs({81})
        .Check("0 == (this->n_input_connections)"),
    DS_ARRAY(R, 33, OBSOLETE_input_to_forget_weights, QEL_F(QEL_PRODUCT(n_cells, n_inputs)))
        .Needs({20, 3, 1})
        .AlsoReads({95})
        .Check("0 == ((this->weight_type == TYPE_FLOAT && this->version <= 1) ? "
               "(this->n_cells * this->n_inputs) : 0)"),
    DS_ARRAY(R, 34, OBSOLETE_input_to_forget_weights_uint8, QEL_U(QEL_PRODUCT(n_cells, n_inputs)))
        .Needs({20, 3, 1})
        .AlsoReads({95})
        .Check("0 == ((this->weight_type == TYPE_UINT8 && this->version <= 1) ? "
               "(this->n_cells * this->n_inputs) : 0)"),
    DS_SCALAR(R, 35, OBSOLETE_input_to_forget_weights_range_min).Default(0.0f),
    DS_SCALAR(R, 36, OBSOLETE_input_to_forget_weights_range_max).Default(0.0f),
    DS_SCALAR(R, 59, OBSOLETE_input_to_forget_dot_input_min).Default(1.0f),
    DS_SCALAR(R, 60, OBSOLETE_input_to_forget_dot_input_max).Default(0.0f),
    DS_SCALAR(R, 104, couple_input_forget_gates).Default(false),
    QEL_MATRIX_ARRAY(R, 86, input_to_forget_weight_matrices, &UncoupledConnections,
                     QEL_COUNT(n_cells), QEL_COUNT(n_inputs))
        .Needs({81, 3, 1})
        .AlsoReads({104})
        .Check("0 == (this->couple_input_forget_gates ? 0 : this->n_input_connections)"),
    DS_ARRAY(R, 87, input_to_forget_dot_input_min, &UncoupledConnections)
        .Needs({81})
        .AlsoReads({104})
        .Check("0 == (this->couple_input_forget_gates ? 0 : this->n_input_connections)"),
    DS_ARRAY(R, 88, input_to_forget_dot_input_max, &UncoupledConnections)
        .Needs({81})
        .AlsoReads({104})
        .Check("0 == (this->couple_input_forget_gates ? 0 : this->n_input_connections)"),
    DS_ARRAY(R, 37, OBSOLETE_input_to_cell_weights, QEL_F(QEL_PRODUCT(n_cells, n_inputs)))
        .Needs({20, 3, 1})
        .AlsoReads({95})
        .Check("0 == ((this->weight_type == TYPE_FLOAT && this->version <= 1) ? "
               "(this->n_cells * this->n_inputs) : 0)"),
    DS_ARRAY(R, 38, OBSOLETE_input_to_cell_weights_uint8, QEL_U(QEL_PRODUCT(n_cells, n_inputs)))
        .Needs({20, 3, 1})
        .AlsoReads({95})
        .Check("0 == ((this->weight_type == TYPE_UINT8 && this->version <= 1) ? "
               "(this->n_cells * this->n_inputs) : 0)"),
    DS_SCALAR(R, 39, OBSOLETE_input_to_cell_weights_range_min).Default(0.0f),
    DS_SCALAR(R, 40, OBSOLETE_input_to_cell_weights_range_max).Default(0.0f),
    DS_SCALAR(R, 61, OBSOLETE_input_to_cell_dot_input_min).Default(1.0f),
    DS_SCALAR(R, 62, OBSOLETE_input_to_cell_dot_input_max).Default(0.0f),
    QEL_MATRIX_ARRAY(R, 89, input_to_cell_weight_matrices, QEL_COUNT(n_input_connections),
                     QEL_COUNT(n_cells), QEL_COUNT(n_inputs))
        .Needs({81, 3, 1})
        .Check("0 == (this->n_input_connections)"),
    DS_ARRAY(R, 90, input_to_cell_dot_input_min, QEL_COUNT(n_input_connections))
        .Needs({81})
        .Check("0 == (this->n_input_connections)"),
    DS_ARRAY(R, 91, input_to_cell_dot_input_max, QEL_COUNT(n_input_connections))
        .Needs({81})
        .Check("0 == (this->n_input_connections)"),
    DS_ARRAY(R, 41, OBSOLETE_input_to_output_weights, QEL_F(QEL_PRODUCT(n_cells, n_inputs)))
        .Needs({20, 3, 1})
        .AlsoReads({95})
        .Check("0 == ((this->weight_type == TYPE_FLOAT && this->version <= 1) ? "
               "(this->n_cells * this->n_inputs) : 0)"),
    DS_ARRAY(R, 42, OBSOLETE_input_to_output_weights_uint8, QEL_U(QEL_PRODUCT(n_cells, n_inputs)))
        .Needs({20, 3, 1})
        .AlsoReads({95})
        .Check("0 == ((this->weight_type == TYPE_UINT8 && this->version <= 1) ? "
               "(this->n_cells * this->n_inputs) : 0)"),
    DS_SCALAR(R, 43, OBSOLETE_input_to_output_weights_range_min).Default(0.0f),
    DS_SCALAR(R, 44, OBSOLETE_input_to_output_weights_range_max).Default(0.0f),
    DS_SCALAR(R, 63, OBSOLETE_input_to_output_dot_input_min).Default(1.0f),
    DS_SCALAR(R, 64, OBSOLETE_input_to_output_dot_input_max).Default(0.0f),
    QEL_MATRIX_ARRAY(R, 92, input_to_output_weight_matrices, QEL_COUNT(n_input_connections),
                     QEL_COUNT(n_cells), QEL_COUNT(n_inputs))
        .Needs({81, 3, 1})
        .Check("0 == (this->n_input_connections)"),
    DS_ARRAY(R, 93, input_to_output_dot_input_min, QEL_COUNT(n_input_connections))
        .Needs({81})
        .Check("0 == (this->n_input_connections)"),
    DS_ARRAY(R, 94, input_to_output_dot_input_max, QEL_COUNT(n_input_connections))
        .Needs({81})
        .Check("0 == (this->n_input_connections)"),
    DS_ARRAY(R, 7, OBSOLETE_recurrent_to_input_weights, QEL_F(QEL_PRODUCT(n_cells, n_outputs)))
        .Needs({20, 3, 2})
        .AlsoReads({95})
        .Check("0 == ((this->weight_type == TYPE_FLOAT && this->version <= 1) ? "
               "(this->n_cells * this->n_outputs) : 0)"),
    DS_ARRAY(R, 15, OBSOLETE_recurrent_to_input_weights_uint8, QEL_U(QEL_PRODUCT(n_cells, n_outputs)))
        .Needs({20, 3, 2})
        .AlsoReads({95})
        .Check("0 == ((this->weight_type == TYPE_UINT8 && this->version <= 1) ? "
               "(this->n_cells * this->n_outputs) : 0)"),
    DS_SCALAR(R, 23, OBSOLETE_recurrent_to_input_weights_range_min).Default(0.0f),
    DS_SCALAR(R, 24, OBSOLETE_recurrent_to_input_weights_range_max).Default(0.0f),
    QEL_OPTIONAL_MATRIX(R, 96, recurrent_to_input_weights_matrix, QEL_COUNT(n_cells), QEL_COUNT(n_outputs))
        .Needs({3, 2}),
    DS_SCALAR(R, 65, recurrent_to_input_dot_input_min).Default(1.0f),
    DS_SCALAR(R, 66, recurrent_to_input_dot_input_max).Default(0.0f),
    DS_ARRAY(R, 45, OBSOLETE_recurrent_to_forget_weights, QEL_F(QEL_PRODUCT(n_cells, n_outputs)))
        .Needs({20, 3, 2})
        .AlsoReads({95})
        .Check("0 == ((this->weight_type == TYPE_FLOAT && this->version <= 1) ? "
               "(this->n_cells * this->n_outputs) : 0)"),
    DS_ARRAY(R, 46, OBSOLETE_recurrent_to_forget_weights_uint8, QEL_U(QEL_PRODUCT(n_cells, n_outputs)))
        .Needs({20, 3, 2})
        .AlsoReads({95})
        .Check("0 == ((this->weight_type == TYPE_UINT8 && this->version <= 1) ? "
               "(this->n_cells * this->n_outputs) : 0)"),
    DS_SCALAR(R, 47, OBSOLETE_recurrent_to_forget_weights_range_min).Default(0.0f),
    DS_SCALAR(R, 48, OBSOLETE_recurrent_to_forget_weights_range_max).Default(0.0f),
    QEL_OPTIONAL_MATRIX(R, 97, recurrent_to_forget_weights_matrix, QEL_COUNT(n_cells), QEL_COUNT(n_outputs))
        .Needs({3, 2}),
    DS_SCALAR(R, 67, recurrent_to_forget_dot_input_min).Default(1.0f),
    DS_SCALAR(R, 68, recurrent_to_forget_dot_input_max).Default(0.0f),
    DS_ARRAY(R, 49, OBSOLETE_recurrent_to_cell_weights, QEL_F(QEL_PRODUCT(n_cells, n_outputs)))
        .Needs({20, 3, 2})
        .AlsoReads({95})
        .Check("0 == ((this->weight_type == TYPE_FLOAT && this->version <= 1) ? "
               "(this->n_cells * this->n_outputs) : 0)"),
    DS_ARRAY(R, 50, OBSOLETE_recurrent_to_cell_weights_uint8, QEL_U(QEL_PRODUCT(n_cells, n_outputs)))
        .Needs({20, 3, 2})
        .AlsoReads({95})
        .Check("0 == ((this->weight_type == TYPE_UINT8 && this->version <= 1) ? "
               "(this->n_cells * this->n_outputs) : 0)"),
    DS_SCALAR(R, 51, OBSOLETE_recurrent_to_cell_weights_range_min).Default(0.0f),
    DS_SCALAR(R, 52, OBSOLETE_recurrent_to_cell_weights_range_max).Default(0.0f),
    QEL_OPTIONAL_MATRIX(R, 98, recurrent_to_cell_weights_matrix, QEL_COUNT(n_cells), QEL_COUNT(n_outputs))
        .Needs({3, 2}),
    DS_SCALAR(R, 69, recurrent_to_cell_dot_input_min).Default(1.0f),
    DS_SCALAR(R, 70, recurrent_to_cell_dot_input_max).Default(0.0f),
    DS_ARRAY(R, 53, OBSOLETE_recurrent_to_output_weights, QEL_F(QEL_PRODUCT(n_cells, n_outputs)))
        .Needs({20, 3, 2})
        .AlsoReads({95})
        .Check("0 == ((this->weight_type == TYPE_FLOAT && this->version <= 1) ? "
               "(this->n_cells * this->n_outputs) : 0)"),
    DS_ARRAY(R, 54, OBSOLETE_recurrent_to_output_weights_uint8, QEL_U(QEL_PRODUCT(n_cells, n_outputs)))
        .Needs({20, 3, 2})
        .AlsoReads({95})
        .Check("0 == ((this->weight_type == TYPE_UINT8 && this->version <= 1) ? "
               "(this->n_cells * this->n_outputs) : 0)"),
    DS_SCALAR(R, 55, OBSOLETE_recurrent_to_output_weights_range_min).Default(0.0f),
    DS_SCALAR(R, 56, OBSOLETE_recurrent_to_output_weights_range_max).Default(0.0f),
    QEL_OPTIONAL_MATRIX(R, 99, recurrent_to_output_weights_matrix, QEL_COUNT(n_cells), QEL_COUNT(n_outputs))
        .Needs({3, 2}),
    DS_SCALAR(R, 71, recurrent_to_output_dot_input_min).Default(1.0f),
    DS_SCALAR(R, 72, recurrent_to_output_dot_input_max).Default(0.0f),
    DS_ARRAY(R, 8, OBSOLETE_output_weights, QEL_P(QEL_PRODUCT(n_outputs, n_cells)))
        .Needs({5, 20, 3, 2})
        .AlsoReads({95})
        .Check("0 == ((this->has_projection_matrix && this->weight_type == TYPE_FLOAT && this->version <= 1) ? "
               "(this->n_outputs * this->n_cells) : 0)"),
    DS_ARRAY(R, 16, OBSOLETE_output_weights_uint8, QEL_Q(QEL_PRODUCT(n_outputs, n_cells)))
        .Needs({5, 20, 3, 2})
        .AlsoReads({95})
        .Check("0 == ((this->has_projection_matrix && this->weight_type == TYPE_UINT8 && this->version <= 1) ? "
               "(this->n_outputs * this->n_cells) : 0)"),
    DS_SCALAR(R, 25, OBSOLETE_output_weights_range_min).Default(0.0f),
    DS_SCALAR(R, 26, OBSOLETE_output_weights_range_max).Default(0.0f),
    QEL_OPTIONAL_MATRIX(R, 100, output_weights_matrix, QEL_COUNT(n_outputs), QEL_COUNT(n_cells))
        .Needs({3, 2}),
    DS_SCALAR(R, 79, output_weights_dot_block_output_min).Default(1.0f),
    DS_SCALAR(R, 80, output_weights_dot_block_output_max).Default(0.0f),
    DS_ARRAY(R, 9, input_biases, &InputBiasCount)
        .Needs({3})
        .AlsoReads({104})
        .Check("0 == ((this->couple_input_forget_gates ? 3 : 4) * this->n_cells)"),
    DS_ARRAY(R, 10, output_biases, QEL_COUNT(n_outputs)).Needs({2}).Check("0 == (this->n_outputs)"),
    DS_ARRAY(R, 11, OBSOLETE_input_gate_weights, QEL_F(QEL_COUNT(n_cells)))
        .Needs({20, 3})
        .AlsoReads({95})
        .Check("0 == ((this->weight_type == TYPE_FLOAT && this->version <= 1) ? "
           "this->n_cells : 0)"),
    DS_ARRAY(R, 17, OBSOLETE_input_gate_weights_uint8, QEL_U(QEL_COUNT(n_cells)))
        .Needs({20, 3})
        .AlsoReads({95})
        .Check("0 == ((this->weight_type == TYPE_UINT8 && this->version <= 1) ? "
           "this->n_cells : 0)"),
    DS_SCALAR(R, 27, OBSOLETE_input_gate_weights_range_min).Default(0.0f),
    DS_SCALAR(R, 28, OBSOLETE_input_gate_weights_range_max).Default(0.0f),
    QEL_OPTIONAL_MATRIX(R, 101, input_gate_weights_matrix, QEL_COUNT(n_cells),
                        &layer_fields::Constant<1>)
        .Needs({3}),
    DS_SCALAR(R, 73, input_gate_dot_cell_min).Default(1.0f),
    DS_SCALAR(R, 74, input_gate_dot_cell_max).Default(0.0f),
    DS_ARRAY(R, 12, OBSOLETE_forget_gate_weights, QEL_F(QEL_COUNT(n_cells)))
        .Needs({20, 3})
        .AlsoReads({95})
        .Check("0 == ((this->weight_type == TYPE_FLOAT && this->version <= 1) ? "
           "this->n_cells : 0)"),
    DS_ARRAY(R, 18, OBSOLETE_forget_gate_weights_uint8, QEL_U(QEL_COUNT(n_cells)))
        .Needs({20, 3})
        .AlsoReads({95})
        .Check("0 == ((this->weight_type == TYPE_UINT8 && this->version <= 1) ? "
           "this->n_cells : 0)"),
    DS_SCALAR(R, 29, OBSOLETE_forget_gate_weights_range_min).Default(0.0f),
    DS_SCALAR(R, 30, OBSOLETE_forget_gate_weights_range_max).Default(0.0f),
    QEL_OPTIONAL_MATRIX(R, 102, forget_gate_weights_matrix, QEL_COUNT(n_cells),
                        &layer_fields::Constant<1>)
        .Needs({3}),
    DS_SCALAR(R, 75, forget_gate_dot_cell_min).Default(1.0f),
    DS_SCALAR(R, 76, forget_gate_dot_cell_max).Default(0.0f),
    DS_ARRAY(R, 13, OBSOLETE_output_gate_weights, QEL_F(QEL_COUNT(n_cells)))
        .Needs({20, 3})
        .AlsoReads({95})
        .Check("0 == ((this->weight_type == TYPE_FLOAT && this->version <= 1) ? "
           "this->n_cells : 0)"),
    DS_ARRAY(R, 19, OBSOLETE_output_gate_weights_uint8, QEL_U(QEL_COUNT(n_cells)))
        .Needs({20, 3})
        .AlsoReads({95})
        .Check("0 == ((this->weight_type == TYPE_UINT8 && this->version <= 1) ? "
           "this->n_cells : 0)"),
    DS_SCALAR(R, 31, OBSOLETE_output_gate_weights_range_min).Default(0.0f),
    DS_SCALAR(R, 32, OBSOLETE_output_gate_weights_range_max).Default(0.0f),
    QEL_OPTIONAL_MATRIX(R, 103, output_gate_weights_matrix, QEL_COUNT(n_cells),
                        &layer_fields::Constant<1>)
        .Needs({3}),
    DS_SCALAR(R, 77, output_gate_dot_cell_min).Default(1.0f),
    DS_SCALAR(R, 78, output_gate_dot_cell_max).Default(0.0f),
    DS_SCALAR(R, 20, weight_type).Default(TYPE_FLOAT),
};
// Joins the record's name to its field list. Reading and clearing must go through this same table:
// a pointer member that is read by one list but absent from the other would never be released. It
// is defined after kFields, which it refers to, so that the list is set up first. A new field
// needs only an entry in kFields to be covered by both operations.
const speech_data::RecordTable LstmLayerConfig::kTable =
    DS_TABLE("LstmLayerConfig", LstmLayerConfig::kFields);

// The record owns what its pointer members hold, and the table's Clear functions release it:
// delete[] for matrix arrays, plain delete for optional matrices, each then setting the member to
// null. Matrices put in place by the version-2 conversion live in the same members and are
// released here as well, so their allocation has to match those two forms. A record whose reading
// stopped halfway is covered too, because the matrix readers store a new block in the record
// before loading into it.
LstmLayerConfig::~LstmLayerConfig() { speech_data::ClearFields(kTable, this); }

// Fills the record from the stream and reports whether that worked. False can leave some fields
// set and others not, so the contents should then be discarded; the destructor still releases
// whatever was allocated. Reading into a record that already holds matrices does not leak them,
// since each matrix reader clears its member first. A version-1 record comes out with its weights
// still in the OBSOLETE_ arrays and needs the conversion before its version-2 matrices hold them.
bool LstmLayerConfig::Read(speech_data::InputStream* stream) {
  // The table and the object have to belong together. The field functions receive the record as a
  // plain DataStruct and the size expressions cast it back to LstmLayerConfig, so another record
  // type passed with this table would have its memory read under the wrong layout.
  return speech_data::ReadFields(kTable, this, stream);
}

}  // namespace qel
