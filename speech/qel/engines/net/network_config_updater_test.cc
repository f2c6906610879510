// The version update: version-0 and version-1 networks become chains of
// version-2 layer records whose matrices hold the version-1 weights.
#include "speech/qel/engines/net/network_config_updater.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/osvi/data/buffer_input_stream.h"
#include "speech/qel/engines/net/convolution_layer_config.h"
#include "speech/qel/engines/net/dnn_layer_config.h"
#include "speech/qel/engines/net/lstm_layer_config.h"
#include "speech/qel/engines/net/network_config_loader.h"
#include "speech/qel/engines/net/record_field_allocators.h"
#include "speech/qel/engines/net/recurrent_layer_config.h"
#include "speech/qel/engines/net/testing/engine_fixtures.h"
#include "speech/qel/engines/net/testing/engine_record_builders.h"
#include "speech/qel/engines/net/testing/log_lines.h"

namespace qel {
namespace {

using qel_testing::Bytes;
using Log = std::vector<std::string>;

// Loads version-1 and version-0 networks through the loader, whose update is on by default, and
// checks the version-2 configuration that results. The Version1 helpers build recipes whose
// weights and ranges have recognisable values, so a value copied to the wrong field shows up in
// the comparison. Later tests cover the networks that the update refuses, one of them by calling
// the updater directly on a configuration changed by hand, and the version steps alone.
struct LoadOutcome {
  int answer;
  Log log;
};

LoadOutcome Load(NeuralNetworkConfig* config, const Bytes& bytes) {
  qel_testing::LogLineCapture capture;
  std::unique_ptr<NetworkConfigLoader> loader(CreateNetworkConfigLoader(config));
  speech_data::BufferInputStream stream(bytes.data(), bytes.size());
  int answer = loader->Load(&stream);
  return LoadOutcome{answer, capture.Take()};
}

std::vector<float> Floats(const float* p, size_t n) { return std::vector<float>(p, p + n); }

// Copies a float matrix out for comparison. A null or non-float matrix gives an empty vector,
// which then fails the caller's comparison instead of being read through a null pointer.
std::vector<float> Values(const MatrixField* m) {
  EXPECT_NE(m, nullptr);
  // EXPECT_NE does not end the function, so null is tested again; ASSERT_NE cannot be used in a
  // function that returns a value.
  if (m == nullptr || m->storage_type() != TYPE_FLOAT) return {};
  return Floats(m->float_values(), m->value_count());
}

// The network's own sizes stay at 2 inputs and 1 output whatever the layers are; the 4 x 3 layer
// of the uint8 test loads under them too.
qel_testing::NetworkRecipe Version1Network(std::vector<qel_testing::LayerRecipe> layers) {
  qel_testing::NetworkRecipe net;
  net.version = 1;
  net.n_inputs = 2;
  net.n_outputs = 1;
  net.layers = std::move(layers);
  return net;
}

qel_testing::DnnRecipe Version1Dnn(int32_t inputs, int32_t outputs, std::vector<float> weights) {
  qel_testing::DnnRecipe d;
  d.version = 1;
  d.n_inputs = inputs;
  d.n_outputs = outputs;
  d.weights = std::move(weights);
  // One bias for each output, since n_outputs is the element count of that array.
  d.biases.assign(outputs, 0.5f);
  return d;
}

TEST(NetworkConfigUpdater, ThreeLayerVersion0NetworkBecomesAChain) {
  Bytes bytes(qel_testing::kThreeLayerVersion0DnnModel,
              qel_testing::kThreeLayerVersion0DnnModel +
                  qel_testing::kThreeLayerVersion0DnnModelSize);
  NeuralNetworkConfig config;
  LoadOutcome out = Load(&config, bytes);
  ASSERT_EQ(out.answer, 2) << ::testing::PrintToString(out.log);
  EXPECT_TRUE(out.log.empty());
  EXPECT_EQ(config.version, 2);
  // Bit 1 marks the input layer and bit 2 the output layer, so the middle layer of the chain has
  // neither.
  const std::vector<int32_t> modes = {1, 0, 2};
  const std::vector<std::vector<float>> weights = {{1, 2, 2, 1}, {0.5f, 0, 0, 0.5f}, {1, -1}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const LayerConfig& layer = *config.layers[i];
    EXPECT_EQ(layer.id, i);
    EXPECT_EQ(layer.layer_mode, modes[i]);
    if (i < 2) {
      // Asserted, because the next lines index connections[0].
      ASSERT_EQ(layer.n_connections, 1);
      // The connection from layer i takes the number of the layer it leads to, as id and as
      // target: layer 0 has connection 1 to layer 1.
      EXPECT_EQ(layer.connections[0].id, i + 1);
      EXPECT_EQ(layer.connections[0].to, i + 1);
    } else {
      EXPECT_EQ(layer.n_connections, 0);
      // The last layer has no successor, so it has a null array to go with its count of 0.
      EXPECT_EQ(layer.connections, nullptr);
    }
    const DnnLayerConfig* d = layer.dnn();
    EXPECT_EQ(d->version, 2);
    ASSERT_EQ(d->n_input_connections, 1);
    // The other end of the same numbering: layer 2 reads connection 2, which layer 1 carries. Id 0
    // of the first layer belongs to no layer's connection and stands for the network's input.
    EXPECT_EQ(d->input_connection_ids[0], i);
    // A minimum of 1 above a maximum of 0 is an empty range, and it must still be empty after the
    // update.
    EXPECT_EQ(d->weight_dot_input_min[0], 1.0f);
    EXPECT_EQ(d->weight_dot_input_max[0], 0.0f);
    const MatrixField& m = d->weight_matrices[0];
    EXPECT_EQ(m.storage_type(), TYPE_FLOAT);
    // A DNN matrix has a row for each input and a column for each output; the LSTM matrices below
    // have a column for each input instead.
    EXPECT_EQ(m.rows(), d->n_inputs);
    EXPECT_EQ(m.cols(), d->n_outputs);
    EXPECT_EQ(m.layout, 0);
    EXPECT_EQ(Values(&m), weights[i]);
  }
}

TEST(NetworkConfigUpdater, OneLayerIsBothInputAndOutput) {
  NeuralNetworkConfig config;
  ASSERT_EQ(Load(&config, qel_testing::NetworkBytes(Version1Network(
                              {qel_testing::DnnLayer(Version1Dnn(2, 1, {3, 4}))})))
                .answer,
            2);
  // The only layer is first and last at once, so it gets both bits: 1 | 2 = 3.
  EXPECT_EQ(config.layers[0]->layer_mode, 3);
  EXPECT_EQ(config.layers[0]->id, 0);
  EXPECT_EQ(config.layers[0]->n_connections, 0);
}

TEST(NetworkConfigUpdater, Uint8DnnGetsAUint8MatrixWithItsRange) {
  qel_testing::DnnRecipe d;
  d.version = 1;
  d.weight_type = 1;
  d.n_inputs = 4;
  d.n_outputs = 3;
  d.biases = {0, 0, 0};
  // 4 inputs x 3 outputs make 12 values, all different, so that a changed order would be noticed.
  d.weights_uint8 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  d.weights_range_min = -1.5f;
  d.weights_range_max = 2.5f;
  // Version 1 has one product range for the layer; version 2 has arrays with an entry for each
  // input connection, so these values are expected at index 0.
  d.weight_dot_input_min_v1 = -7;
  d.weight_dot_input_max_v1 = 9;
  NeuralNetworkConfig config;
  ASSERT_EQ(Load(&config, qel_testing::NetworkBytes(Version1Network({qel_testing::DnnLayer(d)})))
                .answer,
            2);
  const DnnLayerConfig* dnn = config.layers[0]->dnn();
  const MatrixField& m = dnn->weight_matrices[0];
  EXPECT_EQ(m.storage_type(), TYPE_UINT8);
  // Asserted before 12 bytes are copied from the block.
  ASSERT_EQ(m.value_count(), 12u);
  EXPECT_EQ(Bytes(m.uint8_values(), m.uint8_values() + 12), d.weights_uint8);
  EXPECT_EQ(m.range_min, -1.5f);
  EXPECT_EQ(m.range_max, 2.5f);
  EXPECT_EQ(dnn->weight_dot_input_min[0], -7.0f);
  EXPECT_EQ(dnn->weight_dot_input_max[0], 9.0f);
}

// Builds an LSTM record in which nearly every weight and scalar equals its own field id, so a
// failed comparison names the field that was copied by mistake. With one cell, one output and two
// inputs, each input matrix has two values and the other matrices one.
qel_testing::LstmRecipe Version1Lstm(bool couple, bool projection) {
  qel_testing::LstmRecipe l;
  l.version = 1;
  l.n_inputs = 2;
  l.n_outputs = 1;
  l.n_cells = 1;
  l.couple_input_forget_gates = couple;
  l.has_projection_matrix = projection;
  // Coupled input and forget gates share their biases, which leaves three sets of one cell instead
  // of four.
  l.input_biases.assign(couple ? 3 : 4, 0.0f);
  l.output_biases = {0};
  // Input weights, n_cells x n_inputs: value id, id + 0.5.
  for (uint8_t id : {6, 33, 37, 41}) l.v1_float_arrays[id] = {float(id), id + 0.5f};
  // Recurrent and peephole weights, one value each: the id.
  for (uint8_t id : {7, 45, 49, 53, 11, 12, 13}) l.v1_float_arrays[id] = {float(id)};
  // Field 8, the projection weights, is given only when the record says that it has them.
  if (projection) l.v1_float_arrays[8] = {8.0f};
  // Every range and dot-input scalar: its id (ranges 21 to 32 and 35 to 56,
  // dot-input scalars 57 to 64).
  for (int id = 21; id <= 64; ++id) {
    // These ids are left out because they are not scalars: 33, 37, 41, 45, 49 and 53 are the
    // weight arrays filled above.
    if (id != 33 && id != 34 && id != 37 && id != 38 && id != 41 && id != 42 && id != 45 &&
        id != 46 && id != 49 && id != 50 && id != 53 && id != 54) {
      l.floats[static_cast<uint8_t>(id)] = static_cast<float>(id);
    }
  }
  return l;
}

TEST(NetworkConfigUpdater, LstmWithAndWithoutCoupling) {
  // The two flags are independent, so all four combinations are loaded, each into a new
  // configuration.
  for (bool couple : {false, true}) {
    for (bool projection : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "couple " << couple << " projection " << projection);
      NeuralNetworkConfig config;
      LoadOutcome out = Load(&config, qel_testing::NetworkBytes(Version1Network(
                                          {qel_testing::LstmLayer(Version1Lstm(couple, projection))})));
      ASSERT_EQ(out.answer, 2) << ::testing::PrintToString(out.log);
      const LstmLayerConfig* l = config.layers[0]->lstm();
      EXPECT_EQ(l->version, 2);
      ASSERT_EQ(l->n_input_connections, 1);
      EXPECT_EQ(l->input_connection_ids[0], 0);
      // What one gate should hold after the update. Only the minimum is listed for a range,
      // because its maximum is the next field id: range 21 goes with 22, and product range 57 with
      // 58.
      struct Gate {
        const MatrixField* matrices;
        const float* dot_min;
        const float* dot_max;
        float first;  // the version-1 weights' id
        float range_min;
        float dot_min_v1;
      };
      std::vector<Gate> gates = {
          {l->input_to_input_weight_matrices, l->input_to_input_dot_input_min,
           l->input_to_input_dot_input_max, 6, 21, 57},
          {l->input_to_cell_weight_matrices, l->input_to_cell_dot_input_min,
           l->input_to_cell_dot_input_max, 37, 39, 61},
          {l->input_to_output_weight_matrices, l->input_to_output_dot_input_min,
           l->input_to_output_dot_input_max, 41, 43, 63},
      };
      // With coupling there is no separate forget gate on the input side, so its matrices and
      // product ranges must be null, although the recipe supplies weights under field 33 in both
      // cases.
      if (couple) {
        EXPECT_EQ(l->input_to_forget_weight_matrices, nullptr);
        EXPECT_EQ(l->input_to_forget_dot_input_min, nullptr);
        EXPECT_EQ(l->input_to_forget_dot_input_max, nullptr);
      } else {
        gates.push_back({l->input_to_forget_weight_matrices, l->input_to_forget_dot_input_min,
                         l->input_to_forget_dot_input_max, 33, 35, 59});
      }
      for (const Gate& g : gates) {
        // The weight field's id tells the gates apart in a failure message.
        SCOPED_TRACE(g.first);
        ASSERT_NE(g.matrices, nullptr);
        EXPECT_EQ(Values(&g.matrices[0]), std::vector<float>({g.first, g.first + 0.5f}));
        // One row for the single cell and two columns for the inputs.
        EXPECT_EQ(g.matrices[0].rows(), 1);
        EXPECT_EQ(g.matrices[0].cols(), 2);
        EXPECT_EQ(g.matrices[0].range_min, g.range_min);
        EXPECT_EQ(g.matrices[0].range_max, g.range_min + 1);
        EXPECT_EQ(g.dot_min[0], g.dot_min_v1);
        EXPECT_EQ(g.dot_max[0], g.dot_min_v1 + 1);
      }
      // The recurrent matrices are single fields, not arrays by connection, so they are passed
      // without an index.
      EXPECT_EQ(Values(l->recurrent_to_input_weights_matrix), std::vector<float>({7}));
      EXPECT_EQ(l->recurrent_to_input_weights_matrix->range_min, 23.0f);
      // Expected with coupling as well: only the input side of the forget gate is dropped, not its
      // recurrent or peephole matrix.
      EXPECT_EQ(Values(l->recurrent_to_forget_weights_matrix), std::vector<float>({45}));
      EXPECT_EQ(Values(l->recurrent_to_cell_weights_matrix), std::vector<float>({49}));
      EXPECT_EQ(Values(l->recurrent_to_output_weights_matrix), std::vector<float>({53}));
      EXPECT_EQ(Values(l->input_gate_weights_matrix), std::vector<float>({11}));
      // The peephole range of the input gate is fields 27 and 28.
      EXPECT_EQ(l->input_gate_weights_matrix->range_max, 28.0f);
      EXPECT_EQ(Values(l->forget_gate_weights_matrix), std::vector<float>({12}));
      EXPECT_EQ(Values(l->output_gate_weights_matrix), std::vector<float>({13}));
      EXPECT_EQ(l->output_gate_weights_matrix->cols(), 1);
      // The matrix exists with or without a projection, and its range, fields 25 and 26, is copied
      // in both cases.
      ASSERT_NE(l->output_weights_matrix, nullptr);
      EXPECT_EQ(l->output_weights_matrix->range_min, 25.0f);
      // Without a projection the block is one float, four bytes that AllocateValues filled with 0,
      // 1, 2, 3. Byte 3 still being 3 shows that nothing was written over them.
      if (projection) {
        EXPECT_EQ(Values(l->output_weights_matrix), std::vector<float>({8}));
      } else {
        // Nothing to copy: the allocation pattern stays.
        EXPECT_EQ(static_cast<const uint8_t*>(l->output_weights_matrix->values())[3], 3);
      }
      // The product ranges that are scalars in both versions stay.
      EXPECT_EQ(l->recurrent_to_input_dot_input_min, 1.0f);
    }
  }
}

TEST(NetworkConfigUpdater, RecurrentAndConvolutionRecords) {
  qel_testing::RecurrentRecipe r;
  r.version = 1;
  r.n_inputs = 2;
  r.n_outputs = 1;
  r.biases = {0};
  r.weights = {1, 2};
  // One value, because one output fed back to one output makes a 1 x 1 matrix.
  r.recurrent_weights = {3};
  r.recurrent_weights_range_min = -4;
  r.weight_dot_input_max_v1 = 6;
  qel_testing::ConvolutionRecipe c;
  c.version = 1;
  // Takes the single output of the recurrent layer, so the two layers form a chain.
  c.n_inputs = 1;
  c.n_outputs = 2;
  c.filter_dimension = 1;
  c.n_filters = 2;
  c.n_convolutions = 1;
  c.biases = {0, 0};
  // Two filters of dimension 1 give two values.
  c.filters = {7, 8};
  c.filters_range_max = 9;
  NeuralNetworkConfig config;
  LoadOutcome out = Load(&config, qel_testing::NetworkBytes(Version1Network(
                                      {qel_testing::RecurrentLayer(r),
                                       qel_testing::ConvolutionLayer(c)})));
  ASSERT_EQ(out.answer, 2) << ::testing::PrintToString(out.log);
  const RecurrentLayerConfig* rec = config.layers[0]->recurrent();
  EXPECT_EQ(rec->version, 2);
  EXPECT_EQ(rec->input_connection_ids[0], 0);
  EXPECT_EQ(Values(&rec->weight_matrices[0]), std::vector<float>({1, 2}));
  EXPECT_EQ(Values(rec->recurrent_weight_matrix), std::vector<float>({3}));
  // The recurrent weights have a range of their own, apart from that of the input weights.
  EXPECT_EQ(rec->recurrent_weight_matrix->range_min, -4.0f);
  EXPECT_EQ(rec->weight_dot_input_max[0], 6.0f);
  const ConvolutionLayerConfig* conv = config.layers[1]->convolution();
  EXPECT_EQ(conv->version, 2);
  // This is the second layer, so it reads connection 1, the one that leaves layer 0.
  EXPECT_EQ(conv->input_connection_ids[0], 1);
  EXPECT_EQ(Values(conv->filter_matrix), std::vector<float>({7, 8}));
  EXPECT_EQ(conv->filter_matrix->range_max, 9.0f);
  // Compared exactly and not by mask: the last of two layers must not have the input bit.
  EXPECT_EQ(config.layers[1]->layer_mode, kOutputLayer);
}

TEST(NetworkConfigUpdater, Refusals) {
  qel_testing::DnnWithAuxRecipe aux;
  // The base layer is a valid version-1 DNN, so the refusal can only be due to the layer kind
  // around it.
  aux.base_dnn = Version1Dnn(2, 1, {1, 2});
  // The weights are left empty so that the record can still be read; the unknown type is then met
  // by the update.
  qel_testing::DnnRecipe unknown_type = Version1Dnn(2, 1, {});
  unknown_type.weight_type = 2;
  qel_testing::DnnRecipe already_version2 = qel_testing::FloatDnn(2, 1, {1, 2}, {0});
  struct Case {
    const char* what;
    std::vector<qel_testing::LayerRecipe> layers;
    Log log;
  };
  // Ids and connections are for the update to assign, so a version-1 layer must arrive with the
  // defaults, -1 and none. In the first case a convertible layer comes first, which shows that one
  // refused layer fails the whole network.
  const std::vector<Case> cases = {
      {"a kind without a conversion",
       {qel_testing::DnnLayer(Version1Dnn(2, 1, {1, 2})), qel_testing::DnnWithAuxLayer(aux)},
       {"E/native: Unknown layer type: 4"}},
      {"an id already set",
       {qel_testing::DnnLayer(Version1Dnn(2, 1, {1, 2}), /*id=*/5)},
       {"E/native: Check failed: config->layers[i]->id == default_layer.id (5 vs. -1)"}},
      {"connections already set",
       {qel_testing::DnnLayer(Version1Dnn(2, 1, {1, 2}), -1, 0, {{1, 1}})},
       {"E/native: Check failed: config->layers[i]->n_connections == "
        "default_layer.n_connections (1 vs. 0)"}},
      {"an unknown weight type", {qel_testing::DnnLayer(unknown_type)},
       {"E/native: Unknown storage type 2"}},
      {"a layer record of version 2 in a version-1 network",
       {qel_testing::DnnLayer(already_version2)},
       {"E/native: Layer 0 of a version-1 network has a record of version 2."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NeuralNetworkConfig config;
    LoadOutcome out = Load(&config, qel_testing::NetworkBytes(Version1Network(c.layers)));
    // The answer is 0 and not 1: the bytes were read, and it was the conversion that failed.
    EXPECT_EQ(out.answer, 0);
    // Equality with a single line also shows that the update stops at its first refusal.
    EXPECT_EQ(out.log, c.log);
  }
}

TEST(NetworkConfigUpdater, ConnectionsWithoutTheirCountAreRefused) {
  NeuralNetworkConfig config;
  std::unique_ptr<NetworkConfigLoader> loader(CreateNetworkConfigLoader(&config));
  // With the update off the configuration stays at version 1, so it can be altered before the
  // updater is called.
  loader->SetRunUpdater(false);
  Bytes bytes = qel_testing::NetworkBytes(
      Version1Network({qel_testing::DnnLayer(Version1Dnn(2, 1, {1, 2}))}));
  speech_data::BufferInputStream stream(bytes.data(), bytes.size());
  ASSERT_EQ(loader->Load(&stream), 2);
  // Sets the array and leaves n_connections at 0, so the check of the count passes and only the
  // check of the pointer can refuse.
  ASSERT_TRUE(AllocConnections(&config.layers[0]->connections, 1, "connections"));
  qel_testing::LogLineCapture capture;
  NetworkConfigUpdater updater;
  EXPECT_FALSE(updater.Update(&config));
  Log log = capture.Take();
  ASSERT_EQ(log.size(), 1u);
  // A pattern is needed because the address in the message changes from run to run; the brackets
  // and parentheses are escaped to match literally.
  EXPECT_THAT(log[0], ::testing::MatchesRegex(
                          "E/native: Check failed: config->layers\\[i\\]->connections == "
                          "default_layer.connections \\(0x[0-9a-f]+ vs. 0\\)"));
}

TEST(NetworkConfigUpdater, VersionSteps) {
  struct Case {
    uint16_t version;
    int target;
    bool ok;
    uint16_t version_after;
  };
  // A target of 1 stops a version-0 network halfway. Versions above the target are refused with
  // the number unchanged, which covers 2 to 1 as well as 65535, the largest value of the field.
  for (const Case& c : {Case{2, 2, true, 2}, Case{3, 2, false, 3}, Case{0, 1, true, 1},
                        Case{0, 2, true, 2}, Case{2, 1, false, 2}, Case{65535, 2, false, 65535}}) {
    SCOPED_TRACE(::testing::Message() << c.version << " to " << c.target);
    // A configuration without layers, so only the version stepping is exercised, with no layer
    // conversion.
    NeuralNetworkConfig config;
    config.version = c.version;
    qel_testing::LogLineCapture capture;
    NetworkConfigUpdater updater;
    EXPECT_EQ(updater.UpdateFromVersion(&config, c.target), c.ok);
    EXPECT_EQ(config.version, c.version_after);
  }
}

}  // namespace
}  // namespace qel
