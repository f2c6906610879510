// Regression check of the whole front end against features committed under
// testdata/: a fixed two-second synthetic signal through every combination
// of output (log or linear), correction scale, noise handling (spectral
// subtraction on or off, PCAN in float or by table) and gain control. The
// same file must come out of every target bit for bit.
//
// To regenerate after an intended change, run the test with
// OSVI_WRITE_FRONTEND_GOLDEN=<path> and review the differences.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/frontend/frontend.h"
#include "speech/osvi/frontend/testing/frontend_test_util.h"

#ifndef OSVI_FRONTEND_TESTDATA_DIR
#error "OSVI_FRONTEND_TESTDATA_DIR must name the testdata folder"
#endif

namespace osvi {
namespace {

using Frames = std::vector<std::vector<int16_t>>;

constexpr int32_t kSilentFrames = 18;  // the signal's first 0.2 s is silence

struct NamedConfig {
  std::string name;
  FrontendConfig config;
};

std::vector<NamedConfig> GoldenConfigs() {
  std::vector<NamedConfig> sets;
  const char* noise_names[] = {"subtraction", "no-subtraction", "pcan-float", "pcan-table"};
  for (int log = 1; log >= 0; --log) {
    for (int sqrt_scale = 0; sqrt_scale <= 1; ++sqrt_scale) {
      for (int noise = 0; noise < 4; ++noise) {
        for (int agc = 0; agc <= 1; ++agc) {
          FrontendConfig c = osvi_testing::DefaultFrontendConfig();
          c.apply_log_to_filterbank_output = log;
          // PCAN in float scales by output_scale twice: a larger linear scale
          // keeps its small outputs apart.
          c.filterbank_config.output_scale = log ? 1000 : (noise == 2 ? 16 : 1);
          c.filterbank_config.use_sqrt_correction_scale = sqrt_scale;
          if (noise == 1) c.spectral_subtraction_config.min_signal_remaining = 1.0f;
          if (noise >= 2) c.pcan_auto_gain_control_config.mode = noise - 1;
          c.auto_gain_control_config.enabled = agc;
          std::string name = std::string(log ? "log" : "linear") + (sqrt_scale ? " sqrt" : "") +
                             " " + noise_names[noise] + (agc ? " agc" : "");
          sets.push_back({name, c});
        }
      }
    }
  }
  FrontendConfig scaled = osvi_testing::DefaultFrontendConfig();
  scaled.auto_scale_fft_input = 1;
  scaled.pcan_auto_gain_control_config.mode = 2;
  sets.push_back({"log pcan-table auto-scale", scaled});
  scaled.pcan_auto_gain_control_config.mode = 0;
  scaled.apply_log_to_filterbank_output = 0;
  scaled.filterbank_config.output_scale = 1;
  sets.push_back({"linear subtraction auto-scale", scaled});
  return sets;
}

Frames Compute(const FrontendConfig& config, const std::vector<int16_t>& signal) {
  osvi_testing::ScopedArena arena;
  const FrontendParams params = {16000};
  const FrontendData* data = PopulateFrontendData(&config, &params, -1, -1, nullptr, arena.get());
  EXPECT_NE(data, nullptr);
  if (data == nullptr) return {};
  FrontendState* state = AllocFrontendState(0, data, nullptr, arena.get());
  EXPECT_NE(state, nullptr);
  if (state == nullptr) return {};
  return osvi_testing::CollectFrames(data, state, signal, [](size_t) { return size_t{512}; });
}

std::map<std::string, Frames> ReadGolden(const std::string& path) {
  std::map<std::string, Frames> sets;
  std::ifstream in(path);
  std::string line;
  Frames* current = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("# ", 0) == 0) {
      current = &sets[line.substr(2)];
      continue;
    }
    if (current == nullptr || line.empty()) continue;
    std::istringstream values(line);
    std::vector<int16_t> frame;
    int v;
    while (values >> v) frame.push_back(static_cast<int16_t>(v));
    current->push_back(frame);
  }
  return sets;
}

void WriteGolden(const std::string& path, const std::vector<NamedConfig>& sets,
                 const std::vector<Frames>& results) {
  std::ofstream out(path);
  for (size_t s = 0; s < sets.size(); ++s) {
    out << "# " << sets[s].name << "\n";
    for (const auto& frame : results[s]) {
      for (size_t k = 0; k < frame.size(); ++k) out << (k ? " " : "") << frame[k];
      out << "\n";
    }
  }
}

TEST(FrontendGoldenTest, FeaturesMatchTheCommittedFile) {
  const std::vector<int16_t> signal = osvi_testing::SyntheticSignal(16000 * 2);
  const std::vector<NamedConfig> sets = GoldenConfigs();
  std::vector<Frames> results;
  for (const NamedConfig& set : sets) {
    SCOPED_TRACE(set.name);
    results.push_back(Compute(set.config, signal));
    const Frames& frames = results.back();
    // Invariants that hold whatever the numbers: one frame per step, every
    // feature in 0 .. 32767, silence gives zeros, the rest varies.
    ASSERT_EQ(frames.size(), 198u);
    std::map<int16_t, int> histogram;
    for (size_t f = 0; f < frames.size(); ++f) {
      ASSERT_EQ(frames[f].size(), 40u);
      for (int16_t v : frames[f]) {
        ASSERT_GE(v, 0);
        if (static_cast<int32_t>(f) < kSilentFrames) {
          ASSERT_EQ(v, 0) << "frame " << f;
        }
        ++histogram[v];
      }
    }
    EXPECT_GT(histogram.size(), 50u);
  }

  if (const char* out = std::getenv("OSVI_WRITE_FRONTEND_GOLDEN")) {
    WriteGolden(out, sets, results);
    GTEST_SKIP() << "wrote " << out;
  }
  const std::map<std::string, Frames> golden =
      ReadGolden(std::string(OSVI_FRONTEND_TESTDATA_DIR) + "/frontend_golden.txt");
  ASSERT_EQ(golden.size(), sets.size());
  for (size_t s = 0; s < sets.size(); ++s) {
    SCOPED_TRACE(sets[s].name);
    const auto it = golden.find(sets[s].name);
    ASSERT_NE(it, golden.end());
    ASSERT_EQ(it->second.size(), results[s].size());
    for (size_t f = 0; f < results[s].size(); ++f) {
      ASSERT_EQ(results[s][f], it->second[f]) << "frame " << f;
    }
  }
}

}  // namespace
}  // namespace osvi
