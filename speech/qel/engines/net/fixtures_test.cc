// The hand-written fixtures read to their values, the builders reproduce
// them byte for byte, and every strict prefix fails cleanly.
#include <cstring>
#include <string>
#include <vector>

#include "base/testing/android_log_capture.h"
#include "gtest/gtest.h"
#include "speech/osvi/data/buffer_input_stream.h"
#include "speech/qel/engines/net/dnn_layer_config.h"
#include "speech/qel/engines/net/lstm_layer_config.h"
#include "speech/qel/engines/net/neural_network_config.h"
#include "speech/qel/engines/net/testing/engine_fixtures.h"
#include "speech/qel/engines/net/testing/engine_record_builders.h"
#include "speech/qel/engines/net/testing/log_lines.h"

namespace qel {
namespace {

using qel_testing::Bytes;

// Copies the static array into a vector, so that tests can compare it whole, cut it short or
// change single bytes while the shared fixture stays as it is.
Bytes OneLayerBytes() {
  return Bytes(qel_testing::kOneLayerDnnModel,
               qel_testing::kOneLayerDnnModel + qel_testing::kOneLayerDnnModelSize);
}

Bytes ThreeLayerBytes() {
  return Bytes(qel_testing::kThreeLayerVersion0DnnModel,
               qel_testing::kThreeLayerVersion0DnnModel +
                   qel_testing::kThreeLayerVersion0DnnModelSize);
}

Bytes LstmBytes() {
  return Bytes(qel_testing::kSmallLstmModel,
               qel_testing::kSmallLstmModel + qel_testing::kSmallLstmModelSize);
}

// Callers pass temporaries such as OneLayerBytes(), which are gone when the call's statement ends,
// and the stream dies on return. The tests inspect the config after that, so they rely on it
// holding its own copies of the arrays it read.
bool ReadNetwork(const Bytes& bytes, NeuralNetworkConfig* config) {
  speech_data::BufferInputStream stream(bytes.data(), bytes.size());
  return config->Read(&stream);
}

// The pointer must have at least `n` values behind it; nothing is checked here. The vectors are
// compared exactly, without a tolerance, which works because the fixture values are sums of small
// powers of two.
std::vector<float> Floats(const float* p, size_t n) { return std::vector<float>(p, p + n); }

// Pins the array lengths on their own, so that an edited fixture shows up here and not just as a
// puzzling mismatch in the read or builder tests.
TEST(EngineFixtures, SizesAreTheDocumentedOnes) {
  EXPECT_EQ(qel_testing::kOneLayerDnnModelSize, 141u);
  EXPECT_EQ(qel_testing::kThreeLayerVersion0DnnModelSize, 228u);
  EXPECT_EQ(qel_testing::kSmallLstmModelSize, 393u);
}

TEST(EngineFixtures, OneLayerDnnReadsToItsValues) {
  NeuralNetworkConfig config;
  ASSERT_TRUE(ReadNetwork(OneLayerBytes(), &config));
  EXPECT_EQ(config.version, 2);
  EXPECT_EQ(config.n_inputs, 2);
  EXPECT_EQ(config.n_outputs, 1);
  // Fatal, unlike the checks before it, because layers[0] is dereferenced next.
  ASSERT_EQ(config.layers_size, 1u);
  const LayerConfig& layer = *config.layers[0];
  EXPECT_EQ(layer.config_type, 1);
  EXPECT_EQ(layer.id, 0);
  EXPECT_EQ(layer.layer_mode, 3);
  EXPECT_EQ(layer.n_connections, 0);
  EXPECT_EQ(layer.connections, nullptr);
  EXPECT_EQ(layer.name, nullptr);
  const DnnLayerConfig* dnn = layer.dnn();
  ASSERT_NE(dnn, nullptr);
  EXPECT_EQ(dnn->version, 2);
  EXPECT_EQ(dnn->n_inputs, 2);
  EXPECT_EQ(dnn->n_outputs, 1);
  EXPECT_EQ(dnn->activation, LINEAR);
  EXPECT_EQ(dnn->weight_type, TYPE_FLOAT);
  EXPECT_EQ(Floats(dnn->biases, 1), std::vector<float>({0.125f}));
  ASSERT_EQ(dnn->n_input_connections, 1);
  EXPECT_EQ(dnn->input_connection_ids[0], 0);
  // The minimum lies above the maximum: the same 1 and 0 to which the scalar
  // OBSOLETE_weight_dot_input fields default.
  EXPECT_EQ(dnn->weight_dot_input_min[0], 1.0f);
  EXPECT_EQ(dnn->weight_dot_input_max[0], 0.0f);
  EXPECT_EQ(dnn->OBSOLETE_weights, nullptr);
  EXPECT_EQ(dnn->OBSOLETE_weights_uint8, nullptr);
  const MatrixField& m = dnn->weight_matrices[0];
  EXPECT_EQ(m.storage_type(), TYPE_FLOAT);
  EXPECT_EQ(m.rows(), 2);
  EXPECT_EQ(m.cols(), 1);
  EXPECT_EQ(m.count(), 2);
  // Stops the test unless two values are stored, since the next line reads two floats through the
  // raw pointer.
  ASSERT_EQ(m.value_count(), 2u);
  EXPECT_EQ(Floats(m.float_values(), 2), std::vector<float>({0.5f, -0.25f}));
  EXPECT_EQ(m.layout, 0);
  EXPECT_EQ(m.range_min, 0.0f);
  EXPECT_EQ(m.range_max, 0.0f);
  // The address modulo 16 must be 0: the weights, and the biases below, have to sit on 16-byte
  // boundaries in memory, wherever they lay in the stream.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m.values()) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(dnn->biases) % 16, 0u);
  // The documented result, computed from what was read.
  const float* w = m.float_values();
  // For the input (2, 1): 2 * 0.5 + 1 * -0.25 + 0.125 = 0.875. Each step is exact in float, so
  // plain equality holds.
  EXPECT_EQ(2.0f * w[0] + 1.0f * w[1] + dnn->biases[0], 0.875f);
}

// Goes the other way from the read test: the recipe must give the hand-written bytes. Members not
// set here, such as the network version, come from the recipe defaults, so the comparison covers
// those defaults as well.
TEST(EngineFixtures, BuildersReproduceTheOneLayerDnn) {
  qel_testing::NetworkRecipe net;
  net.n_inputs = 2;
  net.n_outputs = 1;
  net.layers = {qel_testing::DnnLayer(qel_testing::FloatDnn(2, 1, {0.5f, -0.25f}, {0.125f}),
                                      /*id=*/0, /*layer_mode=*/3)};
  EXPECT_EQ(qel_testing::NetworkBytes(net), OneLayerBytes());
}

TEST(EngineFixtures, OneLayerDnnVariants) {
  qel_testing::DnnRecipe dnn = qel_testing::FloatDnn(2, 1, {0.5f, -0.25f}, {0.125f});
  // Wraps each variant in the same one-layer network, so that a different outcome can come only
  // from the changed DNN record.
  auto network = [](const qel_testing::DnnRecipe& d) {
    qel_testing::NetworkRecipe net;
    net.n_inputs = 2;
    net.n_outputs = 1;
    net.layers = {qel_testing::DnnLayer(d, 0, 3)};
    return qel_testing::NetworkBytes(net);
  };
  {
    qel_testing::DnnRecipe transposed = dnn;
    // Flips just the layout flag and leaves the two stored values alone; the check is that the
    // flag survives the round trip, not that the weights are reordered.
    transposed.weight_matrices[0].layout = 1;
    NeuralNetworkConfig config;
    ASSERT_TRUE(ReadNetwork(network(transposed), &config));
    EXPECT_EQ(config.layers[0]->dnn()->weight_matrices[0].layout, 1);
  }
  {
    qel_testing::DnnRecipe no_activation = dnn;
    // Leaves the activation out of the record. The fixture's own value is LINEAR, so reading
    // RECTIFIED_LINEAR shows that the default was used.
    no_activation.omit = {3};
    NeuralNetworkConfig config;
    ASSERT_TRUE(ReadNetwork(network(no_activation), &config));
    EXPECT_EQ(config.layers[0]->dnn()->activation, RECTIFIED_LINEAR);
  }
  {
    qel_testing::DnnRecipe no_ranges = dnn;
    // Without the two range arrays the record still announces one input connection. An absent
    // array counts as 0 entries, which the reader compares with n_input_connections, hence "0 vs.
    // 1" in the log.
    no_ranges.omit = {15, 16};
    qel_testing::LogLineCapture log;
    NeuralNetworkConfig config;
    EXPECT_FALSE(ReadNetwork(network(no_ranges), &config));
    // The messages run from the innermost failure outwards: the count check, the DNN record, the
    // array element, the network's field. One check line for two missing arrays shows that reading
    // stops at the first mismatch.
    EXPECT_EQ(log.Take(),
              std::vector<std::string>(
                  {"E/OsviData: Check failed: 0 == (this->n_input_connections) (0 vs. 1)",
                   "E/OsviData: Failed to read config.dnn",
                   "E/OsviData: Failed to read element 0 of a struct array",
                   "E/OsviData: Failed to read layers"}));
  }
  {
    qel_testing::LogLineCapture log;
    NeuralNetworkConfig config;
    const Bytes whole = OneLayerBytes();
    // Eleven bytes end before layers_size is complete. The stream reports the shortage and the
    // network names the field; no layer has been started, so no element or record line follows.
    EXPECT_FALSE(ReadNetwork(Bytes(whole.begin(), whole.begin() + 11), &config));
    EXPECT_EQ(log.Take(), std::vector<std::string>(
                              {"E/OsviData: Tried to read more data than was provided in buffer.",
                               "E/OsviData: Failed to read layers_size"}));
  }
}

TEST(EngineFixtures, ThreeLayerVersion0DnnReadsToItsValues) {
  NeuralNetworkConfig config;
  ASSERT_TRUE(ReadNetwork(ThreeLayerBytes(), &config));
  EXPECT_EQ(config.version, 0);
  EXPECT_EQ(config.n_inputs, 2);
  EXPECT_EQ(config.n_outputs, 1);
  ASSERT_EQ(config.layers_size, 3u);
  // Weights are listed one row per output, as version 1 stores them: the last layer has one
  // output, so its {1, -1} is a single row over two inputs.
  const std::vector<std::vector<float>> weights = {{1, 2, 2, 1}, {0.5f, 0, 0, 0.5f}, {1, -1}};
  const std::vector<std::vector<float>> biases = {{0.25f, -0.5f}, {0, -1}, {0.5f}};
  const std::vector<int32_t> outputs = {2, 2, 1};
  const std::vector<int32_t> activations = {RECTIFIED_LINEAR, RECTIFIED_LINEAR, LINEAR};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const LayerConfig& layer = *config.layers[i];
    // The layers carry no id or mode of their own here, so these are the values of an unset layer;
    // the builder test below likewise passes neither to DnnLayer.
    EXPECT_EQ(layer.id, -1);
    EXPECT_EQ(layer.layer_mode, 0);
    EXPECT_EQ(layer.n_connections, 0);
    const DnnLayerConfig* dnn = layer.dnn();
    ASSERT_NE(dnn, nullptr);
    // The network's version and the DNN record's are separate numbers: this network is version 0
    // while its layer records are version 1.
    EXPECT_EQ(dnn->version, 1);
    EXPECT_EQ(dnn->n_inputs, 2);
    EXPECT_EQ(dnn->n_outputs, outputs[i]);
    EXPECT_EQ(dnn->activation, activations[i]);
    // The expected table supplies the length: 4, 4 and 2 values, which is n_outputs times the 2
    // inputs for each layer.
    EXPECT_EQ(Floats(dnn->OBSOLETE_weights, weights[i].size()), weights[i]);
    EXPECT_EQ(Floats(dnn->biases, biases[i].size()), biases[i]);
    EXPECT_EQ(dnn->n_input_connections, 0);
    EXPECT_EQ(dnn->weight_matrices, nullptr);
    EXPECT_EQ(dnn->OBSOLETE_weight_dot_input_min, 1.0f);
  }
}

TEST(EngineFixtures, BuildersReproduceTheThreeLayerVersion0Dnn) {
  auto layer = [](int32_t outputs, int32_t activation, std::vector<float> weights,
                  std::vector<float> biases) {
    qel_testing::DnnRecipe d;
    d.version = 1;
    d.n_inputs = 2;
    d.n_outputs = outputs;
    d.activation = activation;
    d.weights = weights;
    d.biases = biases;
    // The comparison is byte for byte, so a field that the hand-written record lacks must not be
    // written at all, even with its default value.
    d.omit = {17, 8, 9, 10, 11};
    return qel_testing::DnnLayer(d);
  };
  qel_testing::NetworkRecipe net;
  net.version = 0;
  net.n_inputs = 2;
  net.n_outputs = 1;
  net.layers = {layer(2, RECTIFIED_LINEAR, {1, 2, 2, 1}, {0.25f, -0.5f}),
                layer(2, RECTIFIED_LINEAR, {0.5f, 0, 0, 0.5f}, {0, -1}),
                layer(1, LINEAR, {1, -1}, {0.5f})};
  EXPECT_EQ(qel_testing::NetworkBytes(net), ThreeLayerBytes());
}

// Uses EXPECT and an explicit return because gtest's fatal ASSERT macros work only in functions
// returning void. A null matrix yields an empty vector, so the caller's comparison fails too
// instead of crashing. Given an array of matrices, it looks at the first one.
std::vector<float> Values(const MatrixField* m) {
  EXPECT_NE(m, nullptr);
  if (m == nullptr) return {};
  EXPECT_EQ(m->storage_type(), TYPE_FLOAT);
  EXPECT_EQ(m->layout, 0);
  return Floats(m->float_values(), m->value_count());
}

TEST(EngineFixtures, SmallLstmReadsToItsValues) {
  NeuralNetworkConfig config;
  ASSERT_TRUE(ReadNetwork(LstmBytes(), &config));
  EXPECT_EQ(config.version, 2);
  EXPECT_EQ(config.n_inputs, 2);
  EXPECT_EQ(config.n_outputs, 1);
  ASSERT_EQ(config.layers_size, 1u);
  const LayerConfig& layer = *config.layers[0];
  EXPECT_EQ(layer.config_type, 0);
  EXPECT_EQ(layer.id, 0);
  EXPECT_EQ(layer.layer_mode, 3);
  // The accessor for the other layer kind returns null, so callers can tell the kinds apart by
  // testing the pointer.
  EXPECT_EQ(layer.dnn(), nullptr);
  const LstmLayerConfig* l = layer.lstm();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->version, 2);
  EXPECT_EQ(l->n_inputs, 2);
  EXPECT_EQ(l->n_outputs, 1);
  EXPECT_EQ(l->n_cells, 1);
  EXPECT_EQ(l->cell_limit, 0.0f);
  EXPECT_FALSE(l->has_projection_matrix);
  EXPECT_TRUE(l->couple_input_forget_gates);
  EXPECT_EQ(l->weight_type, TYPE_FLOAT);
  // With coupled gates, three sets of input matrices remain (input, cell, output); with one cell
  // that makes three biases.
  EXPECT_EQ(Floats(l->input_biases, 3), std::vector<float>({0.25f, 0.5f, -0.25f}));
  EXPECT_EQ(Floats(l->output_biases, 1), std::vector<float>({0.0f}));
  ASSERT_EQ(l->n_input_connections, 1);
  EXPECT_EQ(l->input_connection_ids[0], 0);
  EXPECT_EQ(Values(l->input_to_input_weight_matrices), std::vector<float>({0.5f, -0.5f}));
  // Coupling the input and forget gates leaves the forget gate without weights of its own, so its
  // matrices and ranges stay null here and below.
  EXPECT_EQ(l->input_to_forget_weight_matrices, nullptr);
  EXPECT_EQ(l->input_to_forget_dot_input_min, nullptr);
  EXPECT_EQ(Values(l->input_to_cell_weight_matrices), std::vector<float>({0.25f, 0.75f}));
  EXPECT_EQ(Values(l->input_to_output_weight_matrices), std::vector<float>({1.0f, -1.0f}));
  // One row with a column per input, the other way round from the DNN fixture, whose matrix has a
  // row per input and one column.
  EXPECT_EQ(l->input_to_input_weight_matrices[0].rows(), 1);
  EXPECT_EQ(l->input_to_input_weight_matrices[0].cols(), 2);
  for (const float* min : {l->input_to_input_dot_input_min, l->input_to_cell_dot_input_min,
                           l->input_to_output_dot_input_min}) {
    EXPECT_EQ(min[0], 1.0f);
  }
  for (const float* max : {l->input_to_input_dot_input_max, l->input_to_cell_dot_input_max,
                           l->input_to_output_dot_input_max}) {
    EXPECT_EQ(max[0], 0.0f);
  }
  EXPECT_EQ(Values(l->recurrent_to_input_weights_matrix), std::vector<float>({0.5f}));
  EXPECT_EQ(l->recurrent_to_forget_weights_matrix, nullptr);
  EXPECT_EQ(Values(l->recurrent_to_cell_weights_matrix), std::vector<float>({-0.5f}));
  EXPECT_EQ(Values(l->recurrent_to_output_weights_matrix), std::vector<float>({0.25f}));
  // Null in step with has_projection_matrix being false; the output biases are present all the
  // same.
  EXPECT_EQ(l->output_weights_matrix, nullptr);
  EXPECT_EQ(Values(l->input_gate_weights_matrix), std::vector<float>({0.125f}));
  EXPECT_EQ(l->forget_gate_weights_matrix, nullptr);
  EXPECT_EQ(Values(l->output_gate_weights_matrix), std::vector<float>({-0.125f}));
  EXPECT_EQ(l->output_gate_weights_matrix->cols(), 1);
}

TEST(EngineFixtures, BuildersReproduceTheSmallLstm) {
  qel_testing::LstmRecipe l;
  l.n_inputs = 2;
  l.n_outputs = 1;
  l.n_cells = 1;
  l.couple_input_forget_gates = true;
  l.input_biases = {0.25f, 0.5f, -0.25f};
  l.output_biases = {0.0f};
  l.input_connection_ids = {0};
  // Builds one gate's input for a single connection: one matrix, then one range minimum (1) and
  // one maximum (0), the values the read test expects.
  auto gate = [](std::vector<float> w) {
    return qel_testing::LstmGateInputRecipe{{qel_testing::FloatMatrix(w)}, {1.0f}, {0.0f}};
  };
  l.input_to_input = gate({0.5f, -0.5f});
  l.input_to_cell = gate({0.25f, 0.75f});
  l.input_to_output = gate({1.0f, -1.0f});
  l.recurrent_to_input_weights_matrix = qel_testing::FloatMatrix({0.5f});
  l.recurrent_to_cell_weights_matrix = qel_testing::FloatMatrix({-0.5f});
  l.recurrent_to_output_weights_matrix = qel_testing::FloatMatrix({0.25f});
  l.input_gate_weights_matrix = qel_testing::FloatMatrix({0.125f});
  l.output_gate_weights_matrix = qel_testing::FloatMatrix({-0.125f});
  l.omit = {4, 5};  // cell_limit and has_projection_matrix keep their defaults
  qel_testing::NetworkRecipe net;
  net.n_inputs = 2;
  net.n_outputs = 1;
  net.layers = {qel_testing::LstmLayer(l, 0, 3)};
  EXPECT_EQ(qel_testing::NetworkBytes(net), LstmBytes());
}

// Every strict prefix is refused with a message under "OsviData"; the
// sanitizer and valgrind runs show that nothing leaks.
void ExpectEveryPrefixRefused(const Bytes& bytes) {
  // Starts at 0, so the empty input is tried too, and stops one byte short of the whole model,
  // which would read successfully.
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    // A separate block of exactly n bytes, rather than a shorter length over the full model, lets
    // the address sanitizer notice a read past the end.
    Bytes prefix(bytes.begin(), bytes.begin() + n);
    base::AndroidLogCapture log;
    NeuralNetworkConfig config;
    speech_data::BufferInputStream stream(prefix.data(), prefix.size());
    EXPECT_FALSE(config.Read(&stream));
    std::vector<base::CapturedLogEntry> entries = log.Take();
    // A fatal failure leaves this helper but not the calling test: the remaining prefixes of this
    // model are skipped, and the next model still runs.
    ASSERT_FALSE(entries.empty());
    for (const base::CapturedLogEntry& e : entries) {
      EXPECT_EQ(e.tag, "OsviData");
      EXPECT_EQ(e.priority, ANDROID_LOG_ERROR);
    }
  }
}

TEST(EngineFixtures, EveryStrictPrefixFailsCleanly) {
  ExpectEveryPrefixRefused(OneLayerBytes());
  ExpectEveryPrefixRefused(ThreeLayerBytes());
  ExpectEveryPrefixRefused(LstmBytes());
}

// Each byte set to 0x00, 0xFF and its value + 1: the read succeeds or fails
// with a message, and never crashes, aborts or leaks (sanitizer runs).
TEST(EngineFixtures, EverySingleByteChangeReadsOrFailsCleanly) {
  // The three vectors live in the braced list, which lasts for the whole loop, so holding a
  // reference to them is fine.
  for (const Bytes& original : {OneLayerBytes(), ThreeLayerBytes(), LstmBytes()}) {
    for (size_t i = 0; i < original.size(); ++i) {
      // The sum is an int and the cast wraps it: a byte of 0xFF gives 0x00. Values may therefore
      // repeat, and the line below skips those equal to the original.
      for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(original[i] + 1)}) {
        if (value == original[i]) continue;
        SCOPED_TRACE(::testing::Message() << "byte " << i << " = " << int{value});
        // Starts from the unchanged model each time, so exactly one byte differs per read.
        Bytes changed = original;
        changed[i] = value;
        base::AndroidLogCapture log;
        NeuralNetworkConfig config;
        bool ok = ReadNetwork(changed, &config);
        // A successful read is accepted without checking values, because a changed weight or bias
        // byte still makes a valid model. Either way the config is destroyed in this iteration, so
        // cleanup after a partly finished read is exercised too.
        if (!ok) {
          EXPECT_FALSE(log.Take().empty());
        }
      }
    }
  }
}

}  // namespace
}  // namespace qel
