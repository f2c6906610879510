// The recurrent, convolution, LSTM and DNN-with-auxiliary-input records,
// and each kind as the union member of a layer record.
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/buffer_input_stream.h"
#include "speech/qel/engines/net/convolution_layer_config.h"
#include "speech/qel/engines/net/dnn_with_aux_input_layer_config.h"
#include "speech/qel/engines/net/layer_config.h"
#include "speech/qel/engines/net/lstm_layer_config.h"
#include "speech/qel/engines/net/recurrent_layer_config.h"
#include "speech/qel/engines/net/testing/engine_record_builders.h"
#include "speech/qel/engines/net/testing/log_lines.h"

namespace qel {
namespace {

using qel_testing::Bytes;
using qel_testing::EngineRecordWriter;
using Log = std::vector<std::string>;

// What one read leaves behind: the value Read returned, the lines logged while it ran, and the
// stream position afterwards. Most tests compare the log as a whole, so an extra, missing or
// reordered line fails them just as a wrong message does.
struct Outcome {
  bool ok;
  Log log;
  size_t tell;
};

// The capture is created before the read, so lines logged from inside Read land in it. Members of
// a braced initializer are evaluated left to right, so the log is taken before the position is
// asked for. The record belongs to the caller and can be inspected after a refusal too.
Outcome ReadBytes(speech_data::DataStruct* record, const Bytes& bytes) {
  qel_testing::LogLineCapture capture;
  speech_data::BufferInputStream stream(bytes.data(), bytes.size());
  bool ok = record->Read(&stream);
  return Outcome{ok, capture.Take(), stream.Tell()};
}

// Serializes a recipe with the writer function made for its type. Recipe is deduced from both
// arguments and must come out the same, so a recipe passed to another kind's writer does not
// compile.
template <typename Recipe>
Bytes BytesOf(void (*write)(EngineRecordWriter*, const Recipe&), const Recipe& recipe) {
  EngineRecordWriter w;
  write(&w, recipe);
  return w.bytes();
}

// Builds a record field by field, for inputs a recipe does not express: a repeated id, an unusual
// field order, or a record that stops early. Fields come out in the order in which the callback
// writes them.
Bytes RecordOf(const std::function<void(EngineRecordWriter*)>& fields) {
  EngineRecordWriter w;
  w.Begin();
  fields(&w);
  w.End();
  return w.bytes();
}

// Prefixes the error severity and log tag. Size-mismatch lines carry the prefix "I/native: "
// instead, so the tests spell those out without this helper.
std::string E(const std::string& text) { return "E/OsviData: " + text; }

// A valid record with one input connection, two inputs and two outputs, so both matrices are 2 x
// 2. The eight weights all differ, so a value read into the wrong matrix or place shows up. Tests
// copy it and change one thing.
qel_testing::RecurrentRecipe FloatRecurrentV2() {
  qel_testing::RecurrentRecipe r;
  r.n_inputs = 2;
  r.n_outputs = 2;
  r.biases = {0.5f, -0.5f};
  r.input_connection_ids = {3};
  r.weight_dot_input_min = {1.0f};
  r.weight_dot_input_max = {0.0f};
  r.weight_matrices = {qel_testing::FloatMatrix({1, 2, 3, 4})};
  r.recurrent_weight_matrix = qel_testing::FloatMatrix({5, 6, 7, 8});
  return r;
}

TEST(RecurrentLayerConfig, Version2ReadsItsMatrices) {
  RecurrentLayerConfig r;
  Outcome out = ReadBytes(&r, BytesOf(&qel_testing::WriteRecurrent, FloatRecurrentV2()));
  ASSERT_TRUE(out.ok) << ::testing::PrintToString(out.log);
  EXPECT_EQ(r.version, 2);
  // The version-1 array has a count of 0 in a version-2 record, and a count of 0 leaves the
  // pointer null.
  EXPECT_EQ(r.OBSOLETE_recurrent_weights, nullptr);
  EXPECT_EQ(r.weight_matrices[0].float_values()[3], 4.0f);
  ASSERT_NE(r.recurrent_weight_matrix, nullptr);
  EXPECT_EQ(r.recurrent_weight_matrix->rows(), 2);
  EXPECT_EQ(r.recurrent_weight_matrix->cols(), 2);
  EXPECT_EQ(r.recurrent_weight_matrix->float_values()[0], 5.0f);
  // FloatRecurrentV2 never sets this one; 1 is the default of the minimum.
  EXPECT_EQ(r.recurrent_dot_hidden_min, 1.0f);
  EXPECT_EQ(r.input_connection_ids[0], 3);
}

// The ids of the two version-1 recurrent arrays must appear even in a version-2 record, where they
// carry no elements. Leaving out either one is refused with a message that names that field,
// unlike other arrays, whose absence is reported as a failed count check.
TEST(RecurrentLayerConfig, ObsoleteRecurrentArraysAreRequiredInEveryVersion) {
  for (uint8_t id : {6, 8}) {
    SCOPED_TRACE(int{id});
    qel_testing::RecurrentRecipe r = FloatRecurrentV2();
    r.omit = {id};
    RecurrentLayerConfig record;
    Outcome out = ReadBytes(&record, BytesOf(&qel_testing::WriteRecurrent, r));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.log, Log({E(std::string(id == 6 ? "OBSOLETE_recurrent_weights"
                                                  : "OBSOLETE_recurrent_weights_uint8") +
                              " has not been set yet.")}));
  }
  // Both ids present with a size of 0 and nothing after them: the record reads.
  RecurrentLayerConfig minimal;
  // Arrays whose count works out as 0 may be left out altogether, so the biases and matrices are
  // not written here. Only the two ids that must be present follow the dimensions.
  Outcome out = ReadBytes(&minimal, RecordOf([](EngineRecordWriter* w) {
                            w->U16Field(23, 2);
                            w->I32Field(9, 0);
                            w->I32Field(2, 0);
                            w->Id(6);
                            w->Id(8);
                          }));
  EXPECT_TRUE(out.ok) << ::testing::PrintToString(out.log);
  // The position shows that nothing was read after the bare ids: 3 bytes for the 16-bit field with
  // its id, 5 for each of the two 32-bit fields, 1 for each bare id, and 1 for the record's
  // framing make 16.
  EXPECT_EQ(out.tell, 16u);
}

// The counts follow from the dimensions: 2 outputs x 3 inputs give 6 weights, and 2 x 2 outputs
// give 4 recurrent weights. The checks look at the last element of each array, which is wrong or
// out of reach if too few were read.
TEST(RecurrentLayerConfig, Version1Uint8ReadsItsArrays) {
  qel_testing::RecurrentRecipe r;
  r.version = 1;
  r.weight_type = 1;
  r.n_inputs = 3;
  r.n_outputs = 2;
  r.biases = {0, 0};
  r.weights_uint8 = {1, 2, 3, 4, 5, 6};
  r.recurrent_weights_uint8 = {7, 8, 9, 10};
  r.recurrent_weights_range_min = -2;
  r.recurrent_weights_range_max = 2;
  RecurrentLayerConfig record;
  Outcome out = ReadBytes(&record, BytesOf(&qel_testing::WriteRecurrent, r));
  ASSERT_TRUE(out.ok) << ::testing::PrintToString(out.log);
  EXPECT_EQ(record.OBSOLETE_weights_uint8[5], 6);
  EXPECT_EQ(record.OBSOLETE_recurrent_weights_uint8[3], 10);
  EXPECT_EQ(record.OBSOLETE_recurrent_weights, nullptr);
  EXPECT_EQ(record.OBSOLETE_recurrent_weights_range_max, 2.0f);
}

TEST(ConvolutionLayerConfig, ReadsAndRefusesMissingBiases) {
  qel_testing::ConvolutionRecipe c;
  c.n_inputs = 12;
  c.n_outputs = 4;
  c.filter_dimension = 3;
  c.n_filters = 2;
  c.n_convolutions = 4;
  c.pooling_dimension = 2;
  c.biases = {0.5f, 1.5f};
  c.filters_dot_input_min = -3;
  c.input_connection_ids = {0};
  // One row per filter and one column per filter element: 2 x 3, hence six bytes.
  c.filter_matrix = qel_testing::Uint8Matrix({1, 2, 3, 4, 5, 6}, -1, 1);
  c.weight_type = 1;
  ConvolutionLayerConfig record;
  Outcome out = ReadBytes(&record, BytesOf(&qel_testing::WriteConvolution, c));
  ASSERT_TRUE(out.ok) << ::testing::PrintToString(out.log);
  EXPECT_EQ(record.n_convolutions, 4);
  EXPECT_EQ(record.pooling_dimension, 2);
  EXPECT_EQ(record.filters_dot_input_min, -3.0f);
  ASSERT_NE(record.filter_matrix, nullptr);
  EXPECT_EQ(record.filter_matrix->rows(), 2);
  EXPECT_EQ(record.filter_matrix->cols(), 3);
  EXPECT_EQ(record.filter_matrix->uint8_values()[5], 6);

  ConvolutionLayerConfig no_biases;
  // Field 4 is the filter count, and there must be as many biases as filters. In the message the
  // first number is what was read and the second what was needed, here 0 against 8.
  out = ReadBytes(&no_biases, RecordOf([](EngineRecordWriter* w) {
                    w->U16Field(17, 2);
                    w->I32Field(4, 8);
                  }));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.log, Log({E("Check failed: 0 == (this->n_filters) (0 vs. 8)")}));

  ConvolutionLayerConfig v1;
  // No version is written, so the reader falls back to version 1, and the weight type stays float.
  // The two biases satisfy the check that stopped the previous record, so the next one is reached:
  // 2 filters x 3 elements = 6 version-1 weights, none of them given.
  out = ReadBytes(&v1, RecordOf([](EngineRecordWriter* w) {
                    w->I32Field(4, 2);
                    w->I32Field(3, 3);
                    w->FloatArrayField(8, {0, 0});
                  }));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.log, Log({E("Check failed: 0 == ((this->weight_type == TYPE_FLOAT && "
                            "this->version <= 1) ? (this->n_filters * this->filter_dimension) "
                            ": 0) (0 vs. 6)")}));
}

// The smallest LSTM with a separate forget gate: one cell, two inputs, one output, one connection.
// That asks for 4 x 1 input biases, 1 x 2 gate matrices, and 1 x 1 recurrent and peephole
// matrices. The weights 1 to 10 are all different, so gates that get swapped are noticed.
qel_testing::LstmRecipe UncoupledLstm() {
  qel_testing::LstmRecipe l;
  l.n_inputs = 2;
  l.n_outputs = 1;
  l.n_cells = 1;
  l.input_biases = {1, 2, 3, 4};
  l.output_biases = {0};
  l.input_connection_ids = {0};
  // Each gate input has one matrix, one minimum and one maximum because there is one connection.
  // The three lists must keep the same length as the connection ids.
  auto gate = [](std::vector<float> w) {
    return qel_testing::LstmGateInputRecipe{{qel_testing::FloatMatrix(w)}, {1.0f}, {0.0f}};
  };
  l.input_to_input = gate({1, 2});
  l.input_to_forget = gate({3, 4});
  l.input_to_cell = gate({5, 6});
  l.input_to_output = gate({7, 8});
  // The other recurrent matrices and peepholes stay unset, which the record allows because those
  // fields are optional.
  l.recurrent_to_forget_weights_matrix = qel_testing::FloatMatrix({9});
  l.forget_gate_weights_matrix = qel_testing::FloatMatrix({10});
  return l;
}

// The bias count is worked out when the biases are reached, from the coupling flag as it stands
// then. With 5 cells, a flag that came earlier gives 3 x 5 = 15; one that comes later gives 4 x 5
// = 20, although the finished record says it is coupled. Code using the record cannot derive the
// array's length from the final flag alone.
TEST(LstmLayerConfig, CouplingDecidesTheBiasCountByWhenItIsRead) {
  struct Case {
    const char* what;
    bool coupling_first;
    size_t biases;
  };
  for (const Case& c : {Case{"coupling read first", true, 15}, Case{"coupling after", false, 20}}) {
    SCOPED_TRACE(c.what);
    Bytes bytes = RecordOf([&](EngineRecordWriter* w) {
      w->U16Field(95, 2);
      w->I32Field(3, 5);
      if (c.coupling_first) w->BoolField(104, true);
      w->FloatArrayField(9, std::vector<float>(c.biases, 0.5f));
      if (!c.coupling_first) w->BoolField(104, true);
    });
    LstmLayerConfig l;
    Outcome out = ReadBytes(&l, bytes);
    ASSERT_TRUE(out.ok) << ::testing::PrintToString(out.log);
    // Reading 15 values where 20 were written, or the reverse, would leave the reader out of step
    // with the fields that follow, so the read must end exactly at the last byte.
    EXPECT_EQ(out.tell, bytes.size());
    EXPECT_TRUE(l.couple_input_forget_gates);
    EXPECT_EQ(l.input_biases[c.biases - 1], 0.5f);
  }
  // Given on both sides of the biases: refused, as the biases were read
  // with the first value.
  LstmLayerConfig l;
  // The 15 biases fit the first value, but the second would ask for 20, so the record would
  // contradict itself.
  Outcome out = ReadBytes(&l, RecordOf([](EngineRecordWriter* w) {
                            w->U16Field(95, 2);
                            w->I32Field(3, 5);
                            w->BoolField(104, true);
                            w->FloatArrayField(9, std::vector<float>(15, 0.5f));
                            w->BoolField(104, false);
                          }));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.log, Log({E("couple_input_forget_gates was set again after input_biases was read.")}));
}

TEST(LstmLayerConfig, UncoupledVersion2ReadsEveryGate) {
  LstmLayerConfig l;
  Outcome out = ReadBytes(&l, BytesOf(&qel_testing::WriteLstm, UncoupledLstm()));
  ASSERT_TRUE(out.ok) << ::testing::PrintToString(out.log);
  EXPECT_EQ(l.input_to_forget_weight_matrices[0].float_values()[1], 4.0f);
  EXPECT_EQ(l.input_to_output_weight_matrices[0].float_values()[0], 7.0f);
  EXPECT_EQ(l.recurrent_to_forget_weights_matrix->float_values()[0], 9.0f);
  EXPECT_EQ(l.forget_gate_weights_matrix->float_values()[0], 10.0f);
  EXPECT_EQ(l.input_biases[3], 4.0f);
  // UncoupledLstm sets none of these three; they keep the defaults of 1 for a minimum and 0 for a
  // maximum.
  EXPECT_EQ(l.recurrent_to_cell_dot_input_min, 1.0f);
  EXPECT_EQ(l.output_weights_dot_block_output_min, 1.0f);
  EXPECT_EQ(l.forget_gate_dot_cell_max, 0.0f);
}

TEST(LstmLayerConfig, OptionalPeepholeAbsentOrGivenTwice) {
  LstmLayerConfig absent;
  // Field 101 is the input gate's peephole. An id followed by the absent mark reads as no matrix,
  // leaves the pointer null and is not an error.
  Outcome out = ReadBytes(&absent, RecordOf([](EngineRecordWriter* w) {
                            w->U16Field(95, 2);
                            w->I32Field(3, 1);
                            w->Id(101);
                            w->Absent();
                            w->FloatArrayField(9, {0, 0, 0, 0});
                          }));
  ASSERT_TRUE(out.ok) << ::testing::PrintToString(out.log);
  EXPECT_EQ(absent.input_gate_weights_matrix, nullptr);
  LstmLayerConfig twice;
  // Reading an optional matrix first deletes the one already held, so the later value wins and the
  // earlier one does not leak.
  out = ReadBytes(&twice, RecordOf([](EngineRecordWriter* w) {
                    w->U16Field(95, 2);
                    w->I32Field(3, 1);
                    w->Id(101);
                    qel_testing::WriteMatrix(w, qel_testing::FloatMatrix({1}));
                    w->Id(101);
                    qel_testing::WriteMatrix(w, qel_testing::FloatMatrix({2}));
                    w->FloatArrayField(9, {0, 0, 0, 0});
                  }));
  ASSERT_TRUE(out.ok) << ::testing::PrintToString(out.log);
  EXPECT_EQ(twice.input_gate_weights_matrix->float_values()[0], 2.0f);
}

// Each case makes one change to a record that otherwise reads, so the expected log belongs to that
// change alone. A matrix that fails gives two lines, first the matrix reader's own and then the
// one naming the field; a missing array gives only the count check.
TEST(LstmLayerConfig, RefusalsAndTheirMessages) {
  struct Case {
    const char* what;
    std::function<void(qel_testing::LstmRecipe*)> change;
    Log log;
  };
  const std::vector<Case> cases = {
      {"forget dot-input arrays missing",
       [](qel_testing::LstmRecipe* l) { l->input_to_forget.dot_input_min.clear(); },
       {E("Check failed: 0 == (this->couple_input_forget_gates ? 0 : "
          "this->n_input_connections) (0 vs. 1)")}},
      {"input biases missing", [](qel_testing::LstmRecipe* l) { l->omit = {9}; },
       {E("Check failed: 0 == ((this->couple_input_forget_gates ? 3 : 4) * this->n_cells) "
          "(0 vs. 4)")}},
      {"a gate matrix of the wrong size",
       [](qel_testing::LstmRecipe* l) {
         // The matrix must be 1 cell x 2 inputs, so three values are one too many.
         l->input_to_cell.matrices[0] = qel_testing::FloatMatrix({1, 2, 3});
       },
       {"I/native: Loaded matrix does not match size expression",
        E("Failed to read input_to_cell_weight_matrices")}},
      {"a peephole of the wrong size",
       [](qel_testing::LstmRecipe* l) {
         // A peephole has one value per cell, and there is one cell.
         l->forget_gate_weights_matrix = qel_testing::FloatMatrix({1, 2});
       },
       {"I/native: Loaded matrix does not match size expression",
        E("Failed to read forget_gate_weights_matrix")}},
      {"version 1 without the version-1 weights",
       [](qel_testing::LstmRecipe* l) {
         // Field 95 is the version. With it left out the reader assumes version 1, under which
         // float weights are expected in the version-1 arrays: 1 cell x 2 inputs = 2 values, and
         // none are present.
         l->version = 1;
         l->omit = {95};
       },
       {E("Check failed: 0 == ((this->weight_type == TYPE_FLOAT && this->version <= 1) ? "
          "(this->n_cells * this->n_inputs) : 0) (0 vs. 2)")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh recipe for each case keeps one change from carrying over into the next.
    qel_testing::LstmRecipe recipe = UncoupledLstm();
    c.change(&recipe);
    LstmLayerConfig l;
    Outcome out = ReadBytes(&l, BytesOf(&qel_testing::WriteLstm, recipe));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.log, c.log);
  }
}

// A uint8 version-1 LSTM with a projection: every OBSOLETE_ uint8 array is
// read, the float ones are not.
TEST(LstmLayerConfig, Version1Uint8WithProjectionReadsItsArrays) {
  qel_testing::LstmRecipe l;
  l.version = 1;
  l.weight_type = 1;
  l.n_inputs = 2;
  l.n_outputs = 3;
  l.n_cells = 1;
  l.has_projection_matrix = true;
  l.input_biases = {0, 0, 0, 0};
  l.output_biases = {0, 0, 0};
  // The ids are grouped by element count. These four are the gate inputs, 1 cell x 2 inputs = 2
  // bytes. The next five hold 3 bytes: four recurrent arrays of 1 cell x 3 outputs and, under id
  // 16, the projection of 3 outputs x 1 cell. The last three are peepholes with one byte per cell.
  for (uint8_t id : {14, 34, 38, 42}) l.v1_uint8_arrays[id] = {1, 2};
  for (uint8_t id : {15, 46, 50, 54, 16}) l.v1_uint8_arrays[id] = {3, 4, 5};
  for (uint8_t id : {17, 18, 19}) l.v1_uint8_arrays[id] = {6};
  // The record's own default for this minimum is 1, so reading -1.5 back proves that it came from
  // the bytes.
  l.floats[57] = -1.5f;
  LstmLayerConfig record;
  Outcome out = ReadBytes(&record, BytesOf(&qel_testing::WriteLstm, l));
  ASSERT_TRUE(out.ok) << ::testing::PrintToString(out.log);
  EXPECT_EQ(record.OBSOLETE_input_to_output_weights_uint8[1], 2);
  EXPECT_EQ(record.OBSOLETE_output_weights_uint8[2], 5);
  EXPECT_EQ(record.OBSOLETE_forget_gate_weights_uint8[0], 6);
  EXPECT_EQ(record.OBSOLETE_input_to_input_weights, nullptr);
  EXPECT_EQ(record.OBSOLETE_input_to_input_dot_input_min, -1.5f);
  // Without the projection flag the projection array is not needed.
  l.has_projection_matrix = false;
  // Without the flag the projection's size expression gives 0, so the record no longer asks for
  // this id.
  l.v1_uint8_arrays.erase(16);
  LstmLayerConfig unprojected;
  out = ReadBytes(&unprojected, BytesOf(&qel_testing::WriteLstm, l));
  EXPECT_TRUE(out.ok) << ::testing::PrintToString(out.log);
}

// The base record has one output and the outer record three, so the two widths cannot be confused
// unnoticed. The auxiliary matrix has a row per auxiliary input and a column per outer output: 2 x
// 3, hence six values.
TEST(DnnWithAuxInputLayerConfig, ReadsItsBaseRecordAndAuxiliaryMatrix) {
  qel_testing::DnnWithAuxRecipe d;
  d.base_dnn = qel_testing::FloatDnn(2, 1, {0.5f, -0.25f}, {0.125f});
  d.n_outputs = 3;
  d.n_auxiliary = 2;
  d.auxiliary_weight_matrix = qel_testing::FloatMatrix({1, 2, 3, 4, 5, 6});
  DnnWithAuxInputLayerConfig record;
  Outcome out = ReadBytes(&record, BytesOf(&qel_testing::WriteDnnWithAux, d));
  ASSERT_TRUE(out.ok) << ::testing::PrintToString(out.log);
  EXPECT_EQ(record.base_dnn.n_inputs, 2);
  EXPECT_EQ(record.base_dnn.weight_matrices[0].float_values()[1], -0.25f);
  EXPECT_EQ(record.version, 2);
  ASSERT_NE(record.auxiliary_weight_matrix, nullptr);
  EXPECT_EQ(record.auxiliary_weight_matrix->rows(), 2);
  EXPECT_EQ(record.auxiliary_weight_matrix->cols(), 3);

  struct Case {
    const char* what;
    std::function<void(qel_testing::DnnWithAuxRecipe*)> change;
    Log log;
  };
  // The base record is field 1 and cannot be left out. When it is present but fails, its own
  // message comes first and the outer record then adds the name of the field.
  const std::vector<Case> cases = {
      {"no base record", [](qel_testing::DnnWithAuxRecipe* s) { s->omit = {1}; },
       {E("Not implemented yet")}},
      {"base record that fails",
       [](qel_testing::DnnWithAuxRecipe* s) { s->base_dnn.omit = {15, 16}; },
       {E("Check failed: 0 == (this->n_input_connections) (0 vs. 1)"), E("Failed to read base_dnn")}},
      {"auxiliary matrix of the base record's width",
       [](qel_testing::DnnWithAuxRecipe* s) {
         // Two values would fit 2 auxiliary inputs x the base record's 1 output; the outer
         // record's 3 outputs need six.
         s->auxiliary_weight_matrix = qel_testing::FloatMatrix({1, 2});
       },
       {"I/native: Loaded matrix does not match size expression",
        E("Failed to read auxiliary_weight_matrix")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qel_testing::DnnWithAuxRecipe recipe = d;
    c.change(&recipe);
    DnnWithAuxInputLayerConfig r;
    out = ReadBytes(&r, BytesOf(&qel_testing::WriteDnnWithAux, recipe));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.log, c.log);
  }
}

// Each config_type reads its own kind, and the accessors of the other kinds
// answer null; a member that fails names itself.
TEST(LayerConfig, EachKindIsItsOwnUnionMember) {
  qel_testing::DnnWithAuxRecipe aux;
  aux.base_dnn = qel_testing::FloatDnn(1, 1, {1}, {0});
  qel_testing::ConvolutionRecipe conv;
  // The order matters: the loop below uses the position in this list, and in the names after it,
  // as the config_type value, from 0 for LSTM to 4 for the auxiliary-input kind.
  const std::vector<qel_testing::LayerRecipe> layers = {
      qel_testing::LstmLayer(UncoupledLstm()),
      qel_testing::DnnLayer(qel_testing::FloatDnn(1, 1, {1}, {0})),
      qel_testing::RecurrentLayer(FloatRecurrentV2()),
      qel_testing::ConvolutionLayer(conv),
      qel_testing::DnnWithAuxLayer(aux),
  };
  const char* names[] = {"lstm", "dnn", "recurrent", "convolution", "dnn_with_aux_input"};
  for (int kind = 0; kind < 5; ++kind) {
    SCOPED_TRACE(kind);
    EngineRecordWriter w;
    qel_testing::WriteLayer(&w, layers[kind]);
    LayerConfig layer;
    Outcome out = ReadBytes(&layer, w.bytes());
    ASSERT_TRUE(out.ok) << ::testing::PrintToString(out.log);
    EXPECT_EQ(layer.held_config_type(), kind);
    // Exactly one accessor may answer non-null. They compare the held type before casting the
    // shared pointer, so asking for the wrong kind gives null and not a record of another type.
    EXPECT_EQ(layer.lstm() != nullptr, kind == 0);
    EXPECT_EQ(layer.dnn() != nullptr, kind == 1);
    EXPECT_EQ(layer.recurrent() != nullptr, kind == 2);
    EXPECT_EQ(layer.convolution() != nullptr, kind == 3);
    EXPECT_EQ(layer.dnn_with_aux_input() != nullptr, kind == 4);

    LayerConfig failing;
    // The type is written before the config field, so the reader knows which kind to build. The
    // single byte after the count then makes that member's own read fail.
    out = ReadBytes(&failing, RecordOf([&](EngineRecordWriter* f) {
                      f->I32Field(2, kind);
                      f->Id(1);
                      f->Count(1);
                      f->U8(250);
                    }));
    EXPECT_FALSE(out.ok);
    // The first line is the member's own complaint and is only counted; the second must name the
    // union member that was being read.
    ASSERT_EQ(out.log.size(), 2u);
    EXPECT_EQ(out.log[1], E(std::string("Failed to read config.") + names[kind]));
  }
}

}  // namespace
}  // namespace qel
