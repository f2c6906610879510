// The loader's answers: 2 read (and updated when asked), 1 unreadable, 0
// the update failed; from buffers and from files.
#include "speech/qel/engines/net/network_config_loader.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/buffer_input_stream.h"
#include "testing/temp_file.h"
#include "speech/qel/engines/net/dnn_layer_config.h"
#include "speech/qel/engines/net/testing/engine_fixtures.h"
#include "speech/qel/engines/net/testing/engine_record_builders.h"
#include "speech/qel/engines/net/testing/log_lines.h"

namespace qel {
namespace {

using qel_testing::Bytes;
using Log = std::vector<std::string>;

// Checks the loader's answer, the version left in the configuration and the log, over two stored
// models, altered or cut copies of them, and temporary files. LoadBytes is the path for buffers
// and LoadFromFile the one for files. The configuration belongs to each test, so it can be
// inspected after the loader is gone.
Bytes OneLayer() {
  return Bytes(qel_testing::kOneLayerDnnModel,
               qel_testing::kOneLayerDnnModel + qel_testing::kOneLayerDnnModelSize);
}

Bytes ThreeLayerVersion0() {
  return Bytes(qel_testing::kThreeLayerVersion0DnnModel,
               qel_testing::kThreeLayerVersion0DnnModel +
                   qel_testing::kThreeLayerVersion0DnnModelSize);
}

// The same bytes with another network version (the version field is at
// offset 1 of both fixtures).
Bytes WithVersion(Bytes bytes, uint16_t version) {
  // The value lies at offsets 2 and 3, low byte first: version 3 becomes 03 00. `bytes` is a copy,
  // so the caller's data stays as it was.
  bytes[2] = static_cast<uint8_t>(version);
  bytes[3] = static_cast<uint8_t>(version >> 8);
  return bytes;
}

struct LoadOutcome {
  int answer;
  Log log;
};

// The capture starts before the loader is created, so the log covers creation as well as loading.
LoadOutcome LoadBytes(NeuralNetworkConfig* config, const Bytes& bytes, bool run_updater) {
  qel_testing::LogLineCapture capture;
  std::unique_ptr<NetworkConfigLoader> loader(CreateNetworkConfigLoader(config));
  loader->SetRunUpdater(run_updater);
  // data() of an empty vector may be null; this byte gives the stream a real address to go with
  // size 0.
  static const uint8_t kNoBytes = 0;
  speech_data::BufferInputStream stream(bytes.empty() ? &kNoBytes : bytes.data(), bytes.size());
  int answer = loader->Load(&stream);
  return LoadOutcome{answer, capture.Take()};
}

TEST(NetworkConfigLoader, AnswerTable) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool run_updater;
    int answer;
    uint16_t version_after;
  };
  // Kept in a variable because the truncated case needs begin() and end() of the same vector; two
  // calls of OneLayer() would give iterators of different ones.
  const Bytes one_layer = OneLayer();
  // Version 3 is readable, so it answers 2 with the update off and 0 with it on. The empty stream
  // sets no version, so the 2 expected there is the value of a fresh configuration.
  const std::vector<Case> cases = {
      {"version 2, update on", OneLayer(), true, 2, 2},
      {"version 2, update off", OneLayer(), false, 2, 2},
      {"version 1, update on", WithVersion(ThreeLayerVersion0(), 1), true, 2, 2},
      {"version 1, update off", WithVersion(ThreeLayerVersion0(), 1), false, 2, 1},
      {"version 0, update on", ThreeLayerVersion0(), true, 2, 2},
      {"version 0, update off", ThreeLayerVersion0(), false, 2, 0},
      {"version 3, update on", WithVersion(OneLayer(), 3), true, 0, 3},
      {"version 3, update off", WithVersion(OneLayer(), 3), false, 2, 3},
      {"empty stream", {}, true, 1, 2},
      {"truncated stream", Bytes(one_layer.begin(), one_layer.end() - 1), true, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NeuralNetworkConfig config;
    LoadOutcome out = LoadBytes(&config, c.bytes, c.run_updater);
    EXPECT_EQ(out.answer, c.answer);
    EXPECT_EQ(config.version, c.version_after);
    if (c.answer == 1) {
      ASSERT_FALSE(out.log.empty());
      // Only the last line is common to the unreadable cases; those before it depend on where
      // reading stopped.
      EXPECT_EQ(out.log.back(), "E/native: Unable to read model from stream.");
    }
    if (c.answer == 0) {
      EXPECT_EQ(out.log,
                Log({"E/native: Network configuration version 3 cannot be updated to 2."}));
    }
  }
}

TEST(NetworkConfigLoader, VersionTwoIsNotChangedByTheUpdate) {
  NeuralNetworkConfig updated;
  NeuralNetworkConfig plain;
  ASSERT_EQ(LoadBytes(&updated, OneLayer(), true).answer, 2);
  ASSERT_EQ(LoadBytes(&plain, OneLayer(), false).answer, 2);
  // The same bytes are loaded with and without the update, so a field that the update touched
  // would differ between `a` and `b`.
  const LayerConfig& a = *updated.layers[0];
  const LayerConfig& b = *plain.layers[0];
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.layer_mode, b.layer_mode);
  EXPECT_EQ(a.n_connections, 0);
  EXPECT_EQ(a.dnn()->weight_matrices[0].float_values()[1], -0.25f);
  // The version-1 array stays null, as a version-2 record keeps its weights in weight_matrices.
  EXPECT_EQ(a.dnn()->OBSOLETE_weights, nullptr);
}

TEST(NetworkConfigLoader, MessagesOfAnUnreadableStream) {
  NeuralNetworkConfig empty;
  // The lines run from the inside out: the stream, then the field being read, then the loader.
  EXPECT_EQ(LoadBytes(&empty, {}, true).log,
            Log({"E/OsviData: Tried to read more data than was provided in buffer.",
                 "E/OsviData: Failed to read field_count for NeuralNetworkConfig",
                 "E/native: Unable to read model from stream."}));
  NeuralNetworkConfig cut;
  const Bytes one_layer = OneLayer();
  // Eleven bytes let the earlier fields be read and run out at layers_size.
  Bytes first_eleven(one_layer.begin(), one_layer.begin() + 11);
  LoadOutcome out = LoadBytes(&cut, first_eleven, true);
  EXPECT_EQ(out.answer, 1);
  EXPECT_EQ(out.log, Log({"E/OsviData: Tried to read more data than was provided in buffer.",
                          "E/OsviData: Failed to read layers_size",
                          "E/native: Unable to read model from stream."}));
}

using osvi_testing::TempFile;

TEST(NetworkConfigLoader, LoadsFromFiles) {
  // Larger than the file stream's 1024-byte buffer, so that its bypass is
  // taken too.
  qel_testing::NetworkRecipe net;
  // 300 x 2 weights are 600 floats, or 2400 bytes, more than two buffers' worth.
  net.n_inputs = 300;
  net.n_outputs = 2;
  std::vector<float> weights(600, 0.5f);
  // The last arguments are id 0 and mode 3, the input and output bits together, which the mode
  // check below relies on.
  net.layers = {qel_testing::DnnLayer(qel_testing::FloatDnn(300, 2, weights, {1, 2}), 0, 3)};
  Bytes big = qel_testing::NetworkBytes(net);
  ASSERT_GT(big.size(), 2048u);
  for (const Bytes& bytes : {OneLayer(), ThreeLayerVersion0(), big}) {
    TempFile file(bytes);
    NeuralNetworkConfig config;
    std::unique_ptr<NetworkConfigLoader> loader(CreateNetworkConfigLoader(&config));
    EXPECT_EQ(loader->LoadFromFile(file.path()), 2);
    EXPECT_EQ(config.version, 2);
    // Masked, because a single layer can carry the input bit as well as the output bit.
    EXPECT_EQ(config.layers[config.layers_size - 1]->layer_mode & kOutputLayer, kOutputLayer);
  }
  TempFile cut(Bytes(big.begin(), big.end() - 3));
  NeuralNetworkConfig config;
  std::unique_ptr<NetworkConfigLoader> loader(CreateNetworkConfigLoader(&config));
  qel_testing::LogLineCapture capture;
  EXPECT_EQ(loader->LoadFromFile(cut.path()), 1);
  // A file that cannot be opened gives the same answer as one that cannot be read. This load comes
  // last, so the final log line checked below is its own.
  EXPECT_EQ(loader->LoadFromFile(::testing::TempDir() + "no_such_dir/model"), 1);
  Log log = capture.Take();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.back(), "E/native: Unable to read model from stream.");
}

TEST(NetworkConfigLoaderDeathTest, NullArgumentsAreCallersErrors) {
  // EXPECT_DEATH runs the statement in a child process and matches its error output, so this
  // process goes on.
  EXPECT_DEATH(CreateNetworkConfigLoader(nullptr), "Check failed: model != nullptr ");
  NeuralNetworkConfig config;
  std::unique_ptr<NetworkConfigLoader> loader(CreateNetworkConfigLoader(&config));
  EXPECT_DEATH(loader->Load(nullptr), "Check failed: model_stream != nullptr ");
}

}  // namespace
}  // namespace qel
