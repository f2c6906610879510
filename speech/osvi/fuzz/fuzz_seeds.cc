// Writes the seed corpus of every fuzz target, from the fixtures of the
// tests: fuzz_seeds <directory> makes <directory>/<target>/<seed> files.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "speech/osvi/data/testing/record_test_types.h"
#include "speech/osvi/echo_canceller/echo_canceller_test_support.h"
#include "speech/osvi/endpointer/testing/endpointer_test_model.h"
#include "speech/osvi/frontend/testing/frontend_test_util.h"
#include "speech/osvi/fuzz/fuzz_input.h"
#include "speech/osvi/fuzz/fuzz_models.h"
#include "speech/osvi/hotword/hotword_process.h"
#include "speech/osvi/hotword/osvi_hotword_state.h"
#include "speech/osvi/hotword/speaker_model_operations.h"
#include "speech/osvi/hotword/zelvar_hotword_data.h"
#include "speech/osvi/nn/testing/test_network.h"
#include "speech/osvi/hotword/testing/hotword_model_builder.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "speech/qel/engines/net/impl/testing/generated_networks.h"
#include "speech/qel/engines/net/testing/engine_fixtures.h"

namespace {

using osvi_testing::Bytes;

// The name becomes a file name in the target's directory, so it must be unique within a list or a
// later seed overwrites an earlier one. It is a bare pointer and needs static storage. The bytes
// are the target's whole input, any leading choice byte included.
struct Seed {
  const char* name;
  Bytes bytes;
};

// The first byte of the model and configuration targets picks the rate.
Bytes AtRate(uint8_t rate_choice, const Bytes& bytes) {
  Bytes out = {rate_choice};
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// Low byte first, as TakeInt32 reads it back: 16000 (0x3e80) becomes 80 3e 00 00. Shifting an
// unsigned copy gives the same bytes on every host and for negative values.
Bytes LittleEndian(const std::vector<int32_t>& values, const Bytes& tail) {
  Bytes out;
  for (int32_t v : values) {
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::vector<Seed> RecordSeeds() {
  // Here the leading byte indexes the fuzzer's type table instead of a rate: 0 selects
  // kSampleRecipe and 1 kOuterRecipe, so byte and record must change together.
  return {{"sample", AtRate(0, osvi::record_test::ValidSample().ToBytes())},
          {"outer", AtRate(1, osvi_testing::Record()
                                  .I16(1, 3)
                                  .Inline(2, osvi::record_test::ValidSample())
                                  .ToBytes())}};
}

std::vector<Seed> FrontendSeeds() {
  osvi_testing::PlainFrontendRecipe plain;
  osvi_testing::PlainFrontendRecipe gain = plain;
  gain.gain_control_buffer_ms = 50.0f;
  return {
      {"defaults",
       AtRate(0,
              osvi_testing::FrontendConfigRecord(osvi_testing::DefaultFrontendConfig()).ToBytes())},
      {"plain", AtRate(0, osvi_testing::PlainFrontendRecord(plain).ToBytes())},
      {"gain_control_48k", AtRate(3, osvi_testing::PlainFrontendRecord(gain).ToBytes())}};
}

std::vector<Seed> HotwordSeeds() {
  osvi_testing::HotwordModelOptions legacy;
  legacy.minor_version = 0;
  legacy.with_speaker = true;
  legacy.speaker_network.with_legacy_tail = true;
  osvi_testing::HotwordModelOptions delayed;
  delayed.stacker_step = 1;
  delayed.fine_network.first_layer_delay = 2;
  osvi_testing::HotwordModelOptions with_id;
  with_id.with_model_id = true;
  osvi_testing::HotwordModelOptions engine_float;
  engine_float.fine_network.model_type = 1;
  // Copied after model_type is set, so the uint8 variant is an engine network too and differs only
  // in its weight type.
  osvi_testing::HotwordModelOptions engine_uint8 = engine_float;
  engine_uint8.fine_network.engine_weight_type = 1;
  return {{"fine_only", AtRate(0, osvi_testing::HotwordModel())},
          {"engine_float_fine", AtRate(0, osvi_testing::HotwordModel(engine_float))},
          {"engine_uint8_fine", AtRate(0, osvi_testing::HotwordModel(engine_uint8))},
          {"coarse_and_speaker", AtRate(0, osvi_fuzz::SpeakerHotwordModel())},
          {"legacy", AtRate(0, osvi_testing::HotwordModel(legacy))},
          {"delayed", AtRate(0, osvi_testing::HotwordModel(delayed))},
          {"checksummed_id", AtRate(0, osvi_testing::HotwordModel(with_id))}};
}

// An untrained model as a new recognizer writes it, and the one it writes
// after adapting to the tone run.
std::vector<Seed> SpeakerSeeds() {
  const Bytes model_bytes = osvi_fuzz::SpeakerHotwordModel();
  osvi_testing::AlignedBytes model(model_bytes);
  osvi::ZelvarHotwordData* hotword = osvi::NewZelvarHotwordData(model.data(), model.size(), 16000);
  std::vector<Seed> seeds;
  // An empty list is not a quiet skip: WriteAll returns false for it and the tool exits with 1.
  if (hotword == nullptr) return seeds;
  osvi::ZelvarHotwordState* recognizer = osvi::NewZelvarHotwordState(hotword, 1);
  // One buffer serves both snapshots; each seed takes its own copy, so the second GetSpeakerModel
  // cannot alter the first.
  Bytes bytes(static_cast<size_t>(osvi::SerializedSpeakerModelSize(hotword)));
  if (osvi::GetSpeakerModel(recognizer, 0, bytes.data(), bytes.size()) == osvi::kSpeakerModelOk) {
    seeds.push_back({"untrained", bytes});
  }
  const std::vector<int16_t>& signal = osvi_fuzz::ToneRun();
  int32_t consumed = 0;
  osvi::HotwordProcessResult result;
  // The tone run must go through before the adaptation. consumed, result and score are not read
  // afterwards: what counts is the state left in the recognizer, which the next GetSpeakerModel
  // writes out.
  osvi::HotwordProcessBuffer(recognizer->osvi_hotword_state, signal.data(),
                             static_cast<int32_t>(signal.size()), &consumed, &result);
  float score = 0.0f;
  osvi::AdaptSpeakerModel(recognizer, 0, &score);
  if (osvi::GetSpeakerModel(recognizer, 0, bytes.data(), bytes.size()) == osvi::kSpeakerModelOk) {
    seeds.push_back({"adapted", bytes});
  }
  // The recognizer was made on the hotword data, so it is freed first; the aligned model bytes
  // outlive both.
  osvi::FreeZelvarHotwordState(recognizer);
  osvi::FreeZelvarHotwordData(hotword);
  return seeds;
}

std::vector<Seed> EndpointerSeeds() {
  osvi_testing::EnergyModelOptions stacked;
  stacked.left_context = 1;
  stacked.right_context = 1;
  stacked.stacker_step = 2;
  Bytes checksummed = osvi_testing::EnergyEndpointerModel();
  osvi_testing::AppendModelId(&checksummed, "fuzz");
  osvi_testing::EnergyModelOptions engine;
  engine.network_model_type = 1;
  return {{"energy", AtRate(0, osvi_testing::EnergyEndpointerModel())},
          {"energy_engine", AtRate(0, osvi_testing::EnergyEndpointerModel(engine))},
          {"stacked", AtRate(0, osvi_testing::EnergyEndpointerModel(stacked))},
          {"checksummed_id", AtRate(0, checksummed)}};
}

std::vector<Seed> EchoCancellerSeeds() {
  // The two small_lpc seeds hold the same record and differ only in the leading byte, 0 for 16000
  // Hz and 3 for 48000 Hz.
  return {{"defaults", AtRate(0, osvi::DefaultEchoCancellerRecord())},
          {"small_lpc", AtRate(0, osvi::SmallLpcEchoCancellerRecord())},
          {"small_projection", AtRate(0, osvi::SmallProjectionEchoCancellerRecord())},
          {"small_lpc_48k", AtRate(3, osvi::SmallLpcEchoCancellerRecord())}};
}

std::vector<Seed> DecimatorSeeds() {
  // Each byte is one call: the low four bits times 40 samples fed, the high four times 30 samples
  // of output room. So 0x5f feeds 600 with room for 150, and 0x31 feeds 40 with room for 90. Input
  // left unconsumed is carried into the next call.
  const Bytes calls = {0x5f, 0xff, 0x13, 0x31, 0xa7};
  // The output rate must stay positive and below the input rate, and the samples per pass at least
  // 1, or the target returns before building anything.
  return {{"16k_8k", LittleEndian({16000, 8000, 160}, calls)},
          {"24k_16k", LittleEndian({24000, 16000, 480}, calls)},
          {"44k_16k", LittleEndian({44100, 16000, 1024}, calls)},
          {"48k_16k", LittleEndian({48000, 16000, 160}, calls)},
          {"cascade_22k_8k", LittleEndian({22050, 8000, 7}, calls)}};
}

// The engine's hand-written fixtures (current version and version 0),
// chains of float and uint8 DNN layers as the speech library's test models
// embed them, and seeded generated networks of every layer kind.
std::vector<Seed> EngineSeeds() {
  using qel_testing::kOneLayerDnnModel;
  using qel_testing::kSmallLstmModel;
  using qel_testing::kThreeLayerVersion0DnnModel;
  // sizeof counts bytes, so these end pointers need the fixtures to be true arrays of one-byte
  // elements, not pointers.
  std::vector<Seed> seeds = {
      {"one_layer", Bytes(kOneLayerDnnModel, kOneLayerDnnModel + sizeof kOneLayerDnnModel)},
      {"three_layers_version_0",
       Bytes(kThreeLayerVersion0DnnModel,
             kThreeLayerVersion0DnnModel + sizeof kThreeLayerVersion0DnnModel)},
      {"small_lstm", Bytes(kSmallLstmModel, kSmallLstmModel + sizeof kSmallLstmModel)}};
  for (int32_t weight_type : {0, 1}) {
    std::vector<osvi_nn_testing::EngineDnnLayer> layers(2);
    // The sizes have to agree: 12 inputs by 6 outputs take 72 weights and 6 further values, one
    // per output. The next layer takes those 6 as its inputs, so it has 6 x 2 = 12 weights and 2
    // further values.
    layers[0] = {12, 6, 1, std::vector<float>(72, 0.0f), std::vector<float>(6, 0.5f), 1,
                 weight_type};
    layers[1] = {6, 2, 0, std::vector<float>(12, 0.0f), {0.25f, -0.25f}, 0, weight_type};
    // Weights cycle through -3 .. 3, and in the second layer through -1 .. 1 in halves. The
    // remainder is cast to int before the subtraction because an unsigned 0 - 3 would wrap to a
    // huge value.
    for (size_t i = 0; i < layers[0].weights.size(); ++i) {
      layers[0].weights[i] = static_cast<float>(static_cast<int>(i % 7) - 3);
    }
    for (size_t i = 0; i < layers[1].weights.size(); ++i) {
      layers[1].weights[i] = static_cast<float>(static_cast<int>(i % 5) - 2) * 0.5f;
    }
    seeds.push_back({weight_type == 0 ? "float_chain" : "uint8_chain",
                     osvi_nn_testing::EngineChainModel(layers)});
  }
  // String literals, because a name built in the loop would be gone by the time WriteAll reads the
  // seed.
  static const char* const kGenerated[] = {"generated_1", "generated_2", "generated_3",
                                           "generated_4", "generated_5", "generated_6"};
  // The bound has to match the number of names above, which are indexed by seed - 1.
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    seeds.push_back({kGenerated[seed - 1],
                     qel_testing::NetworkBytes(qel_testing::GenerateNetwork(seed).recipe)});
  }
  return seeds;
}

bool WriteAll(const std::string& root, const char* target, const std::vector<Seed>& seeds) {
  const std::string dir = root + "/" + target;
  // The results are ignored because the directories may exist from an earlier run; a directory
  // that could not be made shows up when fopen fails. Only one level is created each time, so the
  // parent of root must already exist.
  mkdir(root.c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  for (const Seed& seed : seeds) {
    const std::string path = dir + "/" + seed.name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool written =
        std::fwrite(seed.bytes.data(), 1, seed.bytes.size(), f) == seed.bytes.size();
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // own result matters too, since buffered bytes may reach the disk only then.
    if (std::fclose(f) != 0 || !written) return false;
  }
  return !seeds.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <directory>\n");
    return 2;
  }
  const std::string root = argv[1];
  // The chain stops at the first target that fails: later ones are neither built nor written,
  // while files already written stay. Each directory name matches the target whose input layout
  // its seeds follow.
  const bool ok = WriteAll(root, "record_fuzzer", RecordSeeds()) &&
                  WriteAll(root, "frontend_config_fuzzer", FrontendSeeds()) &&
                  WriteAll(root, "hotword_model_fuzzer", HotwordSeeds()) &&
                  WriteAll(root, "speaker_model_fuzzer", SpeakerSeeds()) &&
                  WriteAll(root, "endpointer_model_fuzzer", EndpointerSeeds()) &&
                  WriteAll(root, "echo_canceller_config_fuzzer", EchoCancellerSeeds()) &&
                  WriteAll(root, "decimator_fuzzer", DecimatorSeeds()) &&
                  WriteAll(root, "engine_model_fuzzer", EngineSeeds());
  if (!ok) std::fprintf(stderr, "fuzz_seeds: could not write the seeds under %s\n", root.c_str());
  return ok ? 0 : 1;
}
