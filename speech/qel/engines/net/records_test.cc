// The network, layer, connection, DNN and matrix records: their fields,
// defaults and every refusal, with the exact log lines.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/buffer_input_stream.h"
#include "speech/qel/engines/net/connection.h"
#include "speech/qel/engines/net/dnn_layer_config.h"
#include "speech/qel/engines/net/matrix_field.h"
#include "speech/qel/engines/net/neural_network_config.h"
#include "speech/qel/engines/net/serialized_qel_matrix.h"
#include "speech/qel/engines/net/testing/engine_record_builders.h"
#include "speech/qel/engines/net/testing/log_lines.h"

namespace qel {
namespace {

using qel_testing::Bytes;
using qel_testing::DnnRecipe;
using qel_testing::EngineRecordWriter;
using qel_testing::LayerRecipe;
using qel_testing::MatrixRecipe;
using qel_testing::NetworkRecipe;
using Log = std::vector<std::string>;

// What one Read left behind. The log holds whole lines in the order they were logged, so a
// comparison with an expected list also fails on an extra, missing or reordered line.
struct Outcome {
  bool ok;
  Log log;
  size_t tell;
};

// Runs one Read over the bytes and gathers the outcome. Nothing is asserted here, so success and
// refusal cases share it.
Outcome ReadBytes(speech_data::DataStruct* record, const Bytes& bytes) {
  // The capture has to exist before Read runs, as the refusal lines are logged inside that call.
  qel_testing::LogLineCapture capture;
  // An empty vector may return a null data pointer, so a zero-length stream is given the address
  // of a real byte instead.
  static const uint8_t kNoBytes = 0;
  speech_data::BufferInputStream stream(bytes.empty() ? &kNoBytes : bytes.data(), bytes.size());
  bool ok = record->Read(&stream);
  // A braced initialiser is evaluated from left to right, so the log is taken before the position
  // is read, and both come after Read has finished.
  return Outcome{ok, capture.Take(), stream.Tell()};
}

// Returns what the callback writes to a fresh writer, with no record framing added. It suits
// helpers such as WriteLayer, WriteDnn and WriteMatrix, which write a complete record themselves.
Bytes Written(const std::function<void(EngineRecordWriter*)>& write) {
  EngineRecordWriter w;
  write(&w);
  return w.bytes();
}

// Frames the callback's output as one record, so the callback writes fields only. This lets a test
// choose the order of the fields, repeat one or leave one out, which is how most refusals below
// are provoked.
Bytes RecordOf(const std::function<void(EngineRecordWriter*)>& fields) {
  return Written([&](EngineRecordWriter* w) {
    w->Begin();
    fields(w);
    w->End();
  });
}

// Builds an error line under the "OsviData" tag. Lines that the matrix field logs under "native"
// have another prefix and are spelled out in full where they are expected.
std::string E(const std::string& text) { return "E/OsviData: " + text; }

TEST(Connection, ReadsItsTwoFieldsAndRefusesUnknownIds) {
  Connection c;
  EXPECT_EQ(c.id, -1);
  EXPECT_EQ(c.to, -1);
  Outcome out = ReadBytes(&c, RecordOf([](EngineRecordWriter* w) {
                            // Field 2 is written before field 1: the id selects the member, not
                            // the position in the record.
                            w->I16Field(2, 7);
                            w->I16Field(1, -3);
                          }));
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(c.id, -3);
  EXPECT_EQ(c.to, 7);
  Connection d;
  // The value set here must not survive. A single 0 byte is a record with no fields, and reading
  // it succeeds and puts id back to its default of -1, so Read resets the record before it applies
  // any fields.
  d.id = 5;
  ASSERT_TRUE(ReadBytes(&d, {0}).ok);
  EXPECT_EQ(d.id, -1);
  // 200 does not fit in a signed byte and would be logged as -56 if the id were treated as one, so
  // this pair also pins down that ids are unsigned.
  for (int id : {99, 200}) {
    Connection e;
    out = ReadBytes(&e, RecordOf([&](EngineRecordWriter* w) { w->Id(static_cast<uint8_t>(id)); }));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.log, Log({E("Unknown field id " + std::to_string(id) + " in Connection\n")}));
  }
}

TEST(NeuralNetworkConfig, EmptyNetworkStillCarriesItsLayersField) {
  NeuralNetworkConfig config;
  Outcome out = ReadBytes(&config, RecordOf([](EngineRecordWriter* w) {
                            // A count of 0 does not make the layers field optional. Its id must
                            // still be present, though nothing follows it, and the array pointer
                            // stays null.
                            w->U32Field(252, 0);
                            w->Id(3);
                          }));
  ASSERT_TRUE(out.ok) << ::testing::PrintToString(out.log);
  EXPECT_EQ(config.version, 2);
  EXPECT_EQ(config.n_inputs, 0);
  EXPECT_EQ(config.n_outputs, 0);
  EXPECT_EQ(config.layers, nullptr);
}

TEST(NeuralNetworkConfig, RefusalsAndTheirMessages) {
  struct Case {
    const char* what;
    std::function<void(EngineRecordWriter*)> fields;
    Log log;
  };
  // Where a nested read fails, the expected lines run from the innermost cause outwards: first the
  // missing field, then the array element, then the field of the outer record.
  const std::vector<Case> cases = {
      {"no layers_size", [](EngineRecordWriter* w) { w->U16Field(4, 2); },
       {E("layers_size has not been set yet.")}},
      {"no layers, even for 0 of them", [](EngineRecordWriter* w) { w->U32Field(252, 0); },
       {E("layers has not been set yet.")}},
      {"layers before layers_size", [](EngineRecordWriter* w) { w->Id(3); },
       {E("layers_size has not been set yet, but is a dependency for layers.")}},
      {"second layer fails",
       [](EngineRecordWriter* w) {
         // Two layers are announced. The first is complete and the second is a record of zero
         // fields, so its config_type is never set. The element index in the log counts from 0,
         // hence element 1.
         w->U32Field(252, 2);
         w->Id(3);
         qel_testing::WriteLayer(w, qel_testing::DnnLayer(qel_testing::FloatDnn(1, 1, {1}, {0})));
         w->Count(0);
       },
       {E("config_type has not been set yet."), E("Failed to read element 1 of a struct array"),
        E("Failed to read layers")}},
      {"layers_size given again after the layers",
       [](EngineRecordWriter* w) {
         // The repeated value equals the first one and is still refused. What counts is that
         // layers_size was set after the array it sizes had been read, not whether it changed.
         w->U32Field(252, 0);
         w->Id(3);
         w->U32Field(252, 0);
       },
       {E("layers_size was set again after layers was read.")}},
      {"more layers than bytes left",
       [](EngineRecordWriter* w) {
         // 0xFFFFFFFF is 4294967295, which the range check stops before the count is compared with
         // the bytes left. The next case uses 1000000, which is in range, and so reaches that
         // second check.
         w->U32Field(252, 0xFFFFFFFFu);
         w->Id(3);
       },
       {E("Size 4294967295 of layers is out of range."), E("Failed to read layers")}},
      {"a million layers in a few bytes",
       [](EngineRecordWriter* w) {
         w->U32Field(252, 1000000);
         w->Id(3);
         // Even an empty record takes one byte, so two bytes can hold two layers at most. That is
         // why a count above the number of bytes left can be refused before the array is
         // allocated.
         w->Raw({0, 0});
       },
       {E("Array of 1000000 elements is longer than the 2 bytes left."), E("Failed to read layers")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new config for each case keeps the fields set by one refusal from affecting the next.
    NeuralNetworkConfig config;
    Outcome out = ReadBytes(&config, RecordOf(c.fields));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.log, c.log);
  }
}

TEST(LayerConfig, ReadsConnectionsAndNameWithItsNul) {
  LayerRecipe recipe = qel_testing::DnnLayer(qel_testing::FloatDnn(1, 1, {1}, {0}), 4, 2,
                                         {{1, 5}, {2, 6}});
  recipe.name = "hello";
  LayerConfig layer;
  Outcome out = ReadBytes(&layer, Written([&](EngineRecordWriter* w) { WriteLayer(w, recipe); }));
  ASSERT_TRUE(out.ok) << ::testing::PrintToString(out.log);
  EXPECT_EQ(layer.id, 4);
  EXPECT_EQ(layer.layer_mode, 2);
  ASSERT_EQ(layer.n_connections, 2);
  EXPECT_EQ(layer.connections[1].id, 2);
  EXPECT_EQ(layer.connections[1].to, 6);
  // The stored length includes the terminator: five letters and the NUL make 6. The comparison
  // below covers 6 bytes as well, so it checks the NUL too, and the assertion keeps it from
  // running past a shorter name.
  ASSERT_EQ(layer.name_length, 6);
  EXPECT_EQ(std::memcmp(layer.name, "hello", 6), 0);
  EXPECT_EQ(layer.held_config_type(), kDnnLayerConfig);
  EXPECT_NE(layer.dnn(), nullptr);
}

TEST(LayerConfig, RefusalsAndTheirMessages) {
  // A complete DNN member for the cases whose fault lies elsewhere in the layer. The lambda is
  // declared before the table because several cases capture it by reference, and it must outlive
  // the loop that calls them.
  auto dnn = [](EngineRecordWriter* w) { WriteDnn(w, qel_testing::FloatDnn(1, 1, {1}, {0})); };
  struct Case {
    const char* what;
    std::function<void(EngineRecordWriter*)> fields;
    Log log;
  };
  const std::vector<Case> cases = {
      {"config before config_type", [](EngineRecordWriter* w) { w->Id(1); },
       {E("config_type has not been set yet, but is a dependency for config.")}},
      {"config_type 5",
       [](EngineRecordWriter* w) {
         // config is a union whose member is chosen by config_type, so the type has to be known
         // and valid when id 1 is met. 5 is refused at that point, before any bytes of a member
         // are read.
         w->I32Field(2, 5);
         w->Id(1);
       },
       {E("5 is not a valid union id for config")}},
      {"config_type without config", [](EngineRecordWriter* w) { w->I32Field(2, 1); },
       {E("Not implemented yet")}},
      {"neither", [](EngineRecordWriter* w) { w->I16Field(3, 1); },
       {E("config_type has not been set yet.")}},
      {"connections missing",
       [&](EngineRecordWriter* w) {
         w->I32Field(2, 1);
         w->Id(1);
         dnn(w);
         // Two connections are announced and field 5 never follows. An absent array is accepted
         // only if its size expression gives 0, so the final check reports 0 vs. 2.
         w->U16Field(4, 2);
       },
       {E("Check failed: 0 == (this->n_connections) (0 vs. 2)")}},
      {"name missing",
       [&](EngineRecordWriter* w) {
         w->I32Field(2, 1);
         w->Id(1);
         dnn(w);
         w->U8Field(8, 3);
       },
       {E("Check failed: 0 == (this->name_length) (0 vs. 3)")}},
      {"member that fails",
       [](EngineRecordWriter* w) {
         w->I32Field(2, 1);
         w->Id(1);
         // A nested record written by hand: a count of one field, then the unknown id 99. The
         // member's own error is logged first and the layer then names the union member that
         // failed.
         w->Count(1);
         w->U8(99);
       },
       {E("Unknown field id 99 in DnnLayerConfig\n"), E("Failed to read config.dnn")}},
      {"config_type given again after config",
       [&](EngineRecordWriter* w) {
         w->I32Field(2, 1);
         w->Id(1);
         dnn(w);
         w->I32Field(2, 0);
       },
       {E("config_type was set again after config was read.")}},
      {"n_connections given again after connections",
       [&](EngineRecordWriter* w) {
         w->I32Field(2, 1);
         w->Id(1);
         dnn(w);
         // One connection is announced and supplied as an empty record. Raising the count to 2
         // afterwards would make it disagree with the one-element array already held.
         w->U16Field(4, 1);
         w->Id(5);
         w->Begin();
         w->End();
         w->U16Field(4, 2);
       },
       {E("n_connections was set again after connections was read.")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LayerConfig layer;
    Outcome out = ReadBytes(&layer, RecordOf(c.fields));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.log, c.log);
  }
}

// WriteDnn frames its own record, so its bytes go to the reader as they are, without RecordOf.
Bytes DnnBytes(const DnnRecipe& d) {
  return Written([&](EngineRecordWriter* w) { WriteDnn(w, d); });
}

TEST(DnnLayerConfig, VersionDecidesWhetherTheObsoleteArraysAreRead) {
  // Version 2 first: id 4 reads nothing and the next id follows it.
  DnnLayerConfig v2;
  Outcome out = ReadBytes(&v2, RecordOf([](EngineRecordWriter* w) {
                            // The version comes before id 4, so the size of the old float weights
                            // is already 0 when that id is met. The bare id is consumed, and field
                            // 5 is read from the byte after it.
                            w->U16Field(17, 2);
                            w->I32Field(1, 2);
                            w->I32Field(2, 3);
                            w->I32Field(7, 0);
                            w->Id(4);
                            w->FloatArrayField(5, {1, 2, 3});
                          }));
  ASSERT_TRUE(out.ok) << ::testing::PrintToString(out.log);
  EXPECT_EQ(v2.OBSOLETE_weights, nullptr);
  EXPECT_EQ(v2.biases[2], 3.0f);
  // Id 4 before id 17: read with the default version 1.
  DnnLayerConfig v1;
  out = ReadBytes(&v1, RecordOf([](EngineRecordWriter* w) {
                    w->I32Field(1, 2);
                    w->I32Field(2, 3);
                    w->I32Field(7, 0);
                    // Six values for 2 x 3. The size is worked out when the id is met, so the
                    // version set on the next line neither discards these weights nor is refused
                    // for coming after them.
                    w->FloatArrayField(4, {1, 2, 3, 4, 5, 6});
                    w->U16Field(17, 2);
                    w->FloatArrayField(5, {1, 2, 3});
                  }));
  ASSERT_TRUE(out.ok) << ::testing::PrintToString(out.log);
  EXPECT_EQ(v1.version, 2);
  EXPECT_EQ(v1.OBSOLETE_weights[5], 6.0f);
  // No version field at all: version 1, so the weights are needed.
  DnnLayerConfig none;
  out = ReadBytes(&none, RecordOf([](EngineRecordWriter* w) {
                    // Neither version nor weight_type is written, so the defaults apply and float
                    // weights are required: 1 output times 2 inputs gives the 2 in the message.
                    w->I32Field(1, 2);
                    w->I32Field(2, 1);
                    w->FloatArrayField(5, {1});
                  }));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.log, Log({E("Check failed: 0 == ((this->weight_type == TYPE_FLOAT && "
                            "this->version <= 1) ? (this->n_outputs * this->n_inputs) : 0) "
                            "(0 vs. 2)")}));
}

TEST(DnnLayerConfig, Uint8Version1ReadsOnlyTheUint8Weights) {
  DnnLayerConfig d;
  Bytes bytes = RecordOf([](EngineRecordWriter* w) {
    w->I32Field(7, 1);
    w->I32Field(1, 4);
    w->I32Field(2, 3);
    // With uint8 storage the float array has size 0, so its id stands alone. The 12 bytes that
    // follow under id 6 are 4 x 3 weights.
    w->Id(4);
    w->BytesField(6, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    w->FloatArrayField(5, {0, 0, 0});
  });
  // id 6 sits at offset 17, its payload at the next multiple of 16.
  ASSERT_EQ(bytes[16], 4);
  // Byte 0 is the field count and three int32 fields of 1 + 4 bytes fill bytes 1 to 15, which puts
  // id 4 at 16 and id 6 at 17. The payload could start at 18 and is moved up to 32. Checking the
  // layout first separates a change in the writer from a failure in the reader.
  ASSERT_EQ(bytes[17], 6);
  ASSERT_EQ(bytes[32], 1);
  Outcome out = ReadBytes(&d, bytes);
  ASSERT_TRUE(out.ok) << ::testing::PrintToString(out.log);
  EXPECT_EQ(d.OBSOLETE_weights, nullptr);
  EXPECT_EQ(d.OBSOLETE_weights_uint8[11], 12);
  // Neither of these two fields was written, so the values are the record's defaults.
  EXPECT_EQ(d.activation, RECTIFIED_LINEAR);
  EXPECT_EQ(d.OBSOLETE_weight_dot_input_min, 1.0f);
}

TEST(DnnLayerConfig, OneMatrixPerInputConnection) {
  for (int storage : {0, 1}) {
    SCOPED_TRACE(storage);
    DnnRecipe recipe;
    recipe.n_inputs = 3;
    recipe.n_outputs = 2;
    recipe.weight_type = storage;
    recipe.biases = {0.5f, -0.5f};
    recipe.input_connection_ids = {4, 9};
    recipe.weight_dot_input_min = {1, 2};
    recipe.weight_dot_input_max = {3, 4};
    // Only the last element differs between the two matrices, 0 in the first and 1 in the second,
    // so the checks on index 5 below prove that the second entry holds its own data.
    for (int k = 0; k < 2; ++k) {
      recipe.weight_matrices.push_back(
          storage == 0 ? qel_testing::FloatMatrix({1, 2, 3, 4, 5, static_cast<float>(k)})
                       : qel_testing::Uint8Matrix({1, 2, 3, 4, 5, static_cast<uint8_t>(k)}, -1, 1));
    }
    // The recipe stores raw bytes, not elements: 3 x 2 values take 24 bytes as floats and 6 as
    // uint8.
    EXPECT_EQ(recipe.weight_matrices[0].values.size(), storage == 0 ? 24u : 6u);
    DnnLayerConfig d;
    Outcome out = ReadBytes(&d, DnnBytes(recipe));
    ASSERT_TRUE(out.ok) << ::testing::PrintToString(out.log);
    EXPECT_EQ(d.input_connection_ids[0], 4);
    EXPECT_EQ(d.input_connection_ids[1], 9);
    EXPECT_EQ(d.weight_dot_input_max[1], 4.0f);
    const MatrixField& m = d.weight_matrices[1];
    EXPECT_EQ(m.storage_type(), storage);
    // Rows follow n_inputs and columns follow n_outputs, both taken from the owning record and not
    // from the matrix's own bytes.
    EXPECT_EQ(m.rows(), 3);
    EXPECT_EQ(m.cols(), 2);
    ASSERT_EQ(m.value_count(), 6u);
    if (storage == 0) {
      EXPECT_EQ(m.float_values()[4], 5.0f);
      EXPECT_EQ(m.float_values()[5], 1.0f);
      EXPECT_EQ(m.uint8_values(), nullptr);
    } else {
      EXPECT_EQ(m.uint8_values()[5], 1);
      EXPECT_EQ(m.range_min, -1.0f);
      EXPECT_EQ(m.range_max, 1.0f);
    }
  }
}

TEST(DnnLayerConfig, RefusalsAndTheirMessages) {
  // This line is logged at info level under "native", although the read fails.
  const std::string kMismatch = "I/native: Loaded matrix does not match size expression";
  struct Case {
    const char* what;
    std::function<void(DnnRecipe*)> change;
    Log log;
  };
  const std::vector<Case> cases = {
      {"dot-input arrays missing", [](DnnRecipe* d) { d->omit = {15, 16}; },
       {E("Check failed: 0 == (this->n_input_connections) (0 vs. 1)")}},
      {"matrices missing", [](DnnRecipe* d) { d->omit = {14}; },
       {E("Check failed: 0 == (this->n_input_connections) (0 vs. 1)")}},
      {"matrix of 23 bytes",
       [](DnnRecipe* d) {
         d->n_inputs = 3;
         d->n_outputs = 2;
         d->biases = {0, 0};
         // A 3 x 2 float matrix needs 24 bytes, so 23 is one short. The length must match exactly.
         d->weight_matrices[0].values = Bytes(23, 0);
       },
       {kMismatch, E("Failed to read weight_matrices")}},
      {"matrix of unknown storage type",
       [](DnnRecipe* d) { d->weight_matrices[0].storage_type = 2; },
       {"E/native: Unknown storage type 2", E("Failed to read weight_matrices")}},
      {"matrix of version 1", [](DnnRecipe* d) { d->weight_matrices[0].version = 1; },
       {"I/native: Unknown version SerializedQelMatrix version 1",
        E("Failed to read weight_matrices")}},
      {"matrix without its values field", [](DnnRecipe* d) { d->weight_matrices[0].omit = {2}; },
       {E("values has not been set yet."), E("Failed to read weight_matrices")}},
      {"matrix without its storage type", [](DnnRecipe* d) { d->weight_matrices[0].omit = {3}; },
       {E("storage_type has not been set yet."), E("Failed to read weight_matrices")}},
      {"matrix before n_inputs", [](DnnRecipe* d) { d->omit = {1}; },
       {E("n_inputs has not been set yet, but is a dependency for weight_matrices.")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from this valid recipe with one input connection and changes one aspect of
    // it, so the logged lines can be put down to that change. The ids in omit are the fields left
    // out.
    DnnRecipe recipe = qel_testing::FloatDnn(2, 1, {0.5f, -0.25f}, {0.125f});
    c.change(&recipe);
    DnnLayerConfig d;
    Outcome out = ReadBytes(&d, DnnBytes(recipe));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.log, c.log);
  }
}

// Crafted records for the hazards of model-sized counts: each is refused
// before anything of its size is allocated.
TEST(DnnLayerConfig, HazardousSizesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(EngineRecordWriter*)> fields;
    Log log;
  };
  const std::vector<Case> cases = {
      {"version-1 weights of 65536 x 65536 (the int32 product wraps to 0)",
       [](EngineRecordWriter* w) {
         w->I32Field(7, 0);
         w->I32Field(1, 65536);
         w->I32Field(2, 65536);
         w->Id(4);
       },
       {E("Size 4294967296 of OBSOLETE_weights is out of range."),
        E("Failed to read OBSOLETE_weights")}},
      {"version-2 matrix of 65536 x 65536 and no values",
       [](EngineRecordWriter* w) {
         // The matrix has no values, so it would match a product that had wrapped to 0. It is
         // refused because the 64-bit product, 4294967296, is what its length is compared with.
         w->U16Field(17, 2);
         w->I32Field(1, 65536);
         w->I32Field(2, 65536);
         w->U16Field(12, 1);
         w->Id(14);
         qel_testing::WriteMatrix(w, qel_testing::FloatMatrix({}));
       },
       {"I/native: Loaded matrix does not match size expression",
        E("Failed to read weight_matrices")}},
      {"negative dimensions whose product is positive",
       [](EngineRecordWriter* w) {
         // -2 times -3 is 6 and exactly six bytes are supplied, so checking the product alone
         // would accept them. The size is reported as -1 because a negative dimension makes it
         // invalid.
         w->I32Field(7, 1);
         w->I32Field(1, -2);
         w->I32Field(2, -3);
         w->BytesField(6, {1, 2, 3, 4, 5, 6});
       },
       {E("Size -1 of OBSOLETE_weights_uint8 is out of range."),
        E("Failed to read OBSOLETE_weights_uint8")}},
      {"negative dimensions of a matrix",
       [](EngineRecordWriter* w) {
         w->U16Field(17, 2);
         w->I32Field(1, -2);
         w->I32Field(2, -3);
         w->U16Field(12, 1);
         w->Id(14);
         qel_testing::WriteMatrix(w, qel_testing::FloatMatrix({1, 2, 3, 4, 5, 6}));
       },
       {"I/native: Loaded matrix does not match size expression",
        E("Failed to read weight_matrices")}},
      {"biases longer than the stream",
       [](EngineRecordWriter* w) {
         // 2^30 elements of 4 bytes come to 2^32 bytes, which is 0 in 32 bits, so the comparison
         // with the bytes left must not be made on a wrapped byte count.
         w->I32Field(2, 1 << 30);
         w->Id(5);
       },
       {E("Primitive array of 1073741824 elements of 4 bytes is longer than the 0 bytes left."),
        E("Failed to read biases")}},
      {"a huge matrix record",
       [](EngineRecordWriter* w) {
         w->U16Field(17, 2);
         w->I32Field(1, 1);
         w->I32Field(2, 1);
         w->U16Field(12, 1);
         w->Id(14);
         w->Begin();
         // 2147483632 is just below 2^31 and passes the range check, so the refusal comes from the
         // bytes left. The next case has 4294967280, which is above the limit and is refused for
         // its range.
         w->U32Field(253, 0x7FFFFFF0u);
         w->Id(2);
         w->End();
       },
       {E("Primitive array of 2147483632 elements of 1 bytes is longer than the 0 bytes left."),
        E("Failed to read values"), E("Failed to read weight_matrices")}},
      {"a matrix record of more than 2^31 bytes",
       [](EngineRecordWriter* w) {
         w->U16Field(17, 2);
         w->I32Field(1, 1);
         w->I32Field(2, 1);
         w->U16Field(12, 1);
         w->Id(14);
         w->Begin();
         w->U32Field(253, 0xFFFFFFF0u);
         w->Id(2);
         w->End();
       },
       {E("Size 4294967280 of values is out of range."), E("Failed to read values"),
        E("Failed to read weight_matrices")}},
      {"more matrices than bytes left",
       [](EngineRecordWriter* w) {
         w->U16Field(17, 2);
         w->U16Field(12, 60000);
         w->I32Field(1, 1);
         w->I32Field(2, 1);
         w->Id(14);
       },
       {E("Array of 60000 elements is longer than the 0 bytes left."),
        E("Failed to read weight_matrices")}},
      {"n_outputs given again after the biases",
       [](EngineRecordWriter* w) {
         w->I32Field(2, 1);
         w->FloatArrayField(5, {1});
         // One bias is held by now. With n_outputs at 1000, code that trusts the count would read
         // far beyond it, so a size is frozen once an array depends on it.
         w->I32Field(2, 1000);
       },
       {E("n_outputs was set again after biases was read.")}},
      {"n_inputs given again after the matrices it sizes",
       [](EngineRecordWriter* w) {
         w->U16Field(17, 2);
         w->I32Field(1, 1);
         w->I32Field(2, 1);
         w->U16Field(12, 1);
         w->Id(14);
         qel_testing::WriteMatrix(w, qel_testing::FloatMatrix({1}));
         w->I32Field(1, 1000);
       },
       {E("n_inputs was set again after weight_matrices was read.")}},
      {"weight_type given again after the version-1 weights",
       [](EngineRecordWriter* w) {
         w->I32Field(7, 1);
         w->I32Field(1, 1);
         w->I32Field(2, 1);
         w->BytesField(6, {1});
         // The type decides which of the two version-1 arrays is needed. Switching to float here
         // would leave the uint8 weights loaded and the float ones absent.
         w->I32Field(7, 0);
       },
       {E("weight_type was set again after OBSOLETE_weights_uint8 was read.")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DnnLayerConfig d;
    Outcome out = ReadBytes(&d, RecordOf(c.fields));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.log, c.log);
  }
}

// A matrix field bound to a DNN record's n_inputs x n_outputs.
int64_t Rows(const speech_data::DataStruct* r) {
  // The cast is unchecked, so these expressions may only be bound to a DnnLayerConfig. The int32
  // member is widened on return.
  return static_cast<const DnnLayerConfig*>(r)->n_inputs;
}
int64_t Cols(const speech_data::DataStruct* r) {
  return static_cast<const DnnLayerConfig*>(r)->n_outputs;
}
// Both factors are already 64-bit, so a product such as 65536 x 65536 is exact.
int64_t Count(const speech_data::DataStruct* r) { return Rows(r) * Cols(r); }

struct MatrixOutcome {
  bool ok;
  Log log;
};

// Loads a matrix through the field directly, without a DNN record around it. LoadFromStream is
// given the owner and the three expressions, so no Bind is needed first.
MatrixOutcome LoadMatrix(MatrixField* m, const DnnLayerConfig& owner, const MatrixRecipe& recipe) {
  Bytes bytes = Written([&](EngineRecordWriter* w) { WriteMatrix(w, recipe); });
  qel_testing::LogLineCapture capture;
  speech_data::BufferInputStream stream(bytes.data(), bytes.size());
  bool ok = m->LoadFromStream(&owner, &Rows, &Cols, &Count, &stream);
  return MatrixOutcome{ok, capture.Take()};
}

TEST(MatrixField, LoadsOnlyAMatrixOfTheBoundSize) {
  DnnLayerConfig owner;
  owner.n_inputs = 3;
  owner.n_outputs = 2;
  struct Case {
    int32_t storage;
    size_t bytes;
    bool ok;
  };
  // The bound size is 6 elements. 24 bytes fit only floats and 6 only uint8, so the last two cases
  // each offer the length that is right for the other storage type.
  for (const Case& c : {Case{0, 24, true}, Case{1, 6, true}, Case{0, 23, false}, Case{1, 24, false},
                        Case{0, 6, false}}) {
    SCOPED_TRACE(::testing::Message() << c.storage << " " << c.bytes);
    MatrixRecipe recipe;
    recipe.storage_type = c.storage;
    recipe.values = Bytes(c.bytes, 7);
    recipe.range_min = -2;
    recipe.range_max = 3;
    recipe.layout = 1;
    MatrixField m;
    MatrixOutcome out = LoadMatrix(&m, owner, recipe);
    EXPECT_EQ(out.ok, c.ok);
    if (c.ok) {
      EXPECT_TRUE(out.log.empty());
      EXPECT_EQ(m.value_count(), 6u);
      EXPECT_EQ(m.layout, 1);
      EXPECT_EQ(m.range_min, -2.0f);
      EXPECT_EQ(m.range_max, 3.0f);
      EXPECT_EQ(static_cast<const uint8_t*>(m.values())[c.bytes - 1], 7);
    } else {
      EXPECT_EQ(out.log, Log({"I/native: Loaded matrix does not match size expression"}));
      // A refused matrix leaves the field empty, not partly filled.
      EXPECT_EQ(m.values(), nullptr);
    }
  }
}

TEST(MatrixField, EmptyMatrixForACountOfZero) {
  DnnLayerConfig owner;
  owner.n_inputs = 0;
  owner.n_outputs = 5;
  MatrixField m;
  // 0 x 5 is 0, so a matrix without values is the matching one. It loads successfully and holds a
  // null pointer, not a zero-length block.
  MatrixOutcome out = LoadMatrix(&m, owner, qel_testing::FloatMatrix({}));
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(m.values(), nullptr);
  EXPECT_EQ(m.value_count(), 0u);
}

TEST(MatrixField, AllocateValuesFillsThePatternForItsStorageType) {
  DnnLayerConfig owner;
  // 70 x 2 is 140 floats or 560 bytes, enough for the byte pattern to pass 255 and start again.
  // The last byte, at 559, is therefore 47.
  owner.n_inputs = 70;
  owner.n_outputs = 2;
  MatrixField m;
  m.Bind(&owner, &Rows, &Cols, &Count);
  m.set_storage_type(TYPE_FLOAT);
  ASSERT_TRUE(m.AllocateValues());
  EXPECT_EQ(m.value_count(), 140u);
  const uint8_t* bytes = static_cast<const uint8_t*>(m.values());
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[255], 255);
  EXPECT_EQ(bytes[256], 0);
  EXPECT_EQ(bytes[559], 559 % 256);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m.values()) % 16, 0u);
  // Allocating again on a field that already holds values replaces them. The same 140 elements now
  // take one byte each, so the pattern ends at 139.
  m.set_storage_type(TYPE_UINT8);
  ASSERT_TRUE(m.AllocateValues());
  EXPECT_EQ(m.value_count(), 140u);
  EXPECT_EQ(m.uint8_values()[139], 139);
  // The owner is changed after Bind. The expressions are evaluated at each call, so the next
  // allocation sees 0 elements and drops the old values.
  owner.n_inputs = 0;
  ASSERT_TRUE(m.AllocateValues());
  EXPECT_EQ(m.values(), nullptr);
  // -1 x 2 gives the -2 in the message. The capture starts only now, so the log contains just the
  // line of this failure.
  owner.n_inputs = -1;
  qel_testing::LogLineCapture capture;
  EXPECT_FALSE(m.AllocateValues());
  EXPECT_EQ(capture.Take(), Log({"E/native: Matrix size -2 is out of range."}));
}

TEST(MatrixField, UnboundMatrixIsEmpty) {
  MatrixField m;
  EXPECT_EQ(m.storage_type(), TYPE_FLOAT);
  EXPECT_EQ(m.rows(), 0);
  EXPECT_EQ(m.count(), 0);
  EXPECT_EQ(m.values(), nullptr);
  // With no owner bound the count is 0, so allocation has nothing to do and still reports success.
  EXPECT_TRUE(m.AllocateValues());
  EXPECT_EQ(m.values(), nullptr);
}

TEST(MatrixFieldDeathTest, LoadingIntoAFieldThatHoldsValuesIsAnInternalError) {
  DnnLayerConfig owner;
  owner.n_inputs = 1;
  owner.n_outputs = 1;
  MatrixField m;
  m.Bind(&owner, &Rows, &Cols, &Count);
  ASSERT_TRUE(m.AllocateValues());
  Bytes bytes = Written([](EngineRecordWriter* w) { WriteMatrix(w, qel_testing::FloatMatrix({1})); });
  speech_data::BufferInputStream stream(bytes.data(), bytes.size());
  // Unlike AllocateValues, loading requires an empty field and aborts otherwise. EXPECT_DEATH runs
  // the call in a child process, so the abort does not end the test program, and matches the text
  // against the child's error output.
  EXPECT_DEATH(m.LoadFromStream(&owner, &Rows, &Cols, &Count, &stream),
               "Check failed: nullptr == values_");
}

TEST(SerializedQelMatrix, FieldsAndTheirOrderOfChecks) {
  // Each of the three records supplies one more field than the last, so the log moves on to the
  // next check: values_size, then values, then storage_type. A values_size of 0 still needs the
  // values id.
  SerializedQelMatrix m;
  Outcome out = ReadBytes(&m, {0});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.log, Log({E("values_size has not been set yet.")}));
  SerializedQelMatrix n;
  out = ReadBytes(&n, RecordOf([](EngineRecordWriter* w) { w->U32Field(253, 0); }));
  EXPECT_EQ(out.log, Log({E("values has not been set yet.")}));
  SerializedQelMatrix o;
  out = ReadBytes(&o, RecordOf([](EngineRecordWriter* w) {
                    w->U32Field(253, 0);
                    w->Id(2);
                  }));
  EXPECT_EQ(out.log, Log({E("storage_type has not been set yet.")}));
}

}  // namespace
}  // namespace qel
