// What an engine network's inference object will hold and the work of its
// step, counted at load, and the caps the adapter holds them to.
#include "speech/osvi/nn/engine_budget.h"

#include <malloc.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/resource_caps.h"
#include "speech/osvi/nn/engine_adapter.h"
#include "speech/osvi/nn/testing/test_network.h"
#include "testing/stderr_capture.h"
#include "speech/qel/engines/net/impl/testing/generated_networks.h"
#include "speech/qel/engines/net/testing/engine_fixtures.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSVI_HAS_ASAN 1
#endif
#endif
#ifndef OSVI_HAS_ASAN
#define OSVI_HAS_ASAN 0
#endif
#if defined(__SANITIZE_ADDRESS__) || OSVI_HAS_ASAN
// AddressSanitizer's allocator keeps its own count (glibc's is not used).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace osvi {
namespace {

// A network of one convolution layer with one output over `inputs` inputs
// (test_network.h) holds 4096 (inference) + 4 x (inputs + 1) (input and
// output) + 1024 (layer) + 16 x 1 (output) + 8 x inputs (inputs) + 8 x
// filters x convolutions (responses) + 8 x filter x convolutions (patches)
// bytes, and its step takes inputs + 1 + filters x convolutions x (filter
// + 4) + 4 operations.
std::vector<uint8_t> ConvolutionNetwork(int32_t inputs, int32_t filters, int32_t filter,
                                        int32_t convolutions) {
  return osvi_nn_testing::EngineConvolutionNetwork(inputs, filters, filter, convolutions);
}

struct CapCase {
  const char* name;
  std::vector<uint8_t> bytes;
  uint64_t inference_bytes;  // 0: refused
  uint64_t step_work;
  const char* refusal;
};

TEST(EngineBudgetTest, NetworksAtTheCapsLoadAndOneStepAboveIsRefused) {
  const std::vector<CapCase> cases = {
      // 17344 + 16 x 4193220 bytes.
      {"at the state cap", ConvolutionNetwork(1017, 1, 1, 4193220), kMaxStateBytes, 20967122, ""},
      {"one convolution above the state cap", ConvolutionNetwork(1017, 1, 1, 4193221), 0, 0,
       "Engine network would hold 67108880 bytes, above the cap of 67108864.\n"},
      // 1024 + 1387 x 189 x 1024 = 2^28 operations, from 1.4 MB of filters.
      {"at the step cap", ConvolutionNetwork(1019, 1387, 1020, 189), 3656752, kMaxWorkPerStep, ""},
      {"one convolution above the step cap", ConvolutionNetwork(1019, 1387, 1020, 190), 0, 0,
       "Engine network would take 269855744 operations in one step, above the cap of "
       "268435456.\n"},
      // The widths alone ask for it: 2^31 - 1 places.
      {"the widest convolution", ConvolutionNetwork(1019, 1, 1, INT32_MAX), 0, 0,
       "Engine network would hold 34359755720 bytes, above the cap of 67108864.\n"},
  };
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.name);
    osvi_testing::StderrCapture capture;
    EngineWrapper* config = LoadEngineConfig(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    EXPECT_EQ(capture.Take(), c.refusal);
    if (c.inference_bytes == 0) {
      EXPECT_EQ(config, nullptr);
      continue;
    }
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(EngineConfigInferenceBytes(config), c.inference_bytes);
    EXPECT_EQ(EngineConfigStepWork(config), c.step_work);
    DeleteEngineWrapper(config);
  }
}

// Bytes the process has taken from the heap and not given back.
uint64_t HeapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__) || OSVI_HAS_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// What an inference object takes from the heap, built as the speech library
// builds it, against the estimate counted at load: seeded generated networks
// of every layer kind and weight type, the hand-written fixture and chains
// as the test models embed them. Networks the runner refuses are skipped.
TEST(EngineBudgetTest, InferenceObjectsHoldNoMoreThanTheirEstimate) {
  std::vector<std::vector<uint8_t>> networks = {
      std::vector<uint8_t>(qel_testing::kOneLayerDnnModel,
                           qel_testing::kOneLayerDnnModel + qel_testing::kOneLayerDnnModelSize)};
  for (int32_t weight_type : {0, 1}) {
    std::vector<osvi_nn_testing::EngineDnnLayer> layers(2);
    layers[0] = {800, 160, 1, std::vector<float>(800 * 160, 0.5f),
                 std::vector<float>(160, 0.0f), 1, weight_type};
    layers[1] = {160, 2, 0, std::vector<float>(160 * 2, -0.5f), {0.0f, 1.0f}, 0, weight_type};
    networks.push_back(osvi_nn_testing::EngineChainModel(layers));
  }
  for (uint32_t seed = 0; seed < 50; ++seed) {
    networks.push_back(qel_testing::NetworkBytes(qel_testing::GenerateNetwork(seed).recipe));
  }
  int built = 0;
  for (size_t i = 0; i < networks.size(); ++i) {
    SCOPED_TRACE(i);
    EngineWrapper* config =
        LoadEngineConfig(networks[i].data(), static_cast<uint32_t>(networks[i].size()));
    ASSERT_NE(config, nullptr);
    const uint64_t before = HeapBytesInUse();
    osvi_testing::StderrCapture capture;
    EngineWrapper* inference = NewEngineWrapper(config, 1, 1, 1);
    const uint64_t held = HeapBytesInUse() - before;
    if (inference != nullptr) {
      ++built;
      EXPECT_LE(held, EngineConfigInferenceBytes(config));
      EngineCompute(inference);
    }
    DeleteEngineWrapper(inference);
    DeleteEngineWrapper(config);
  }
  EXPECT_GE(built, 40);
}

}  // namespace
}  // namespace osvi
