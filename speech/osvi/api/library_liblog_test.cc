// The library built against the platform's log library (OSVI_SYSTEM_LIBLOG)
// as an app loads it: an endpointer model whose engine network cannot be
// read is refused, and the engine reader's error line reaches standard
// error through liblog (which writes there when no log daemon runs), in
// liblog's own layout "<tag> <priority letter> <MM-DD hh:mm:ss> <pid>
// <tid> <text>".
#include <dlfcn.h>
#include <jni.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/api/testing/fake_jni_env.h"
#include "speech/osvi/endpointer/testing/endpointer_test_model.h"
#include "speech/osvi/nn/testing/test_network.h"
#include "testing/stderr_capture.h"

namespace {

using NewEndpointerData = jlong (*)(JNIEnv*, jclass, jbyteArray, jint);

// An endpointer model whose network is stored in the engine's format but
// has no engine bytes.
std::vector<int8_t> ModelWithUnreadableEngineNetwork() {
  osvi_testing::EnergyModelOptions options;
  osvi_testing::Record file;
  file.Header(0x2525)
      .Header(0)
      .Inline(1, osvi_testing::EnergyEndpointerConfig(options))
      .Optional(2, osvi_nn_testing::EngineNetwork({}, 1, 1, 1).ToRecord());
  const osvi_testing::Bytes bytes = file.ToBytes();
  return std::vector<int8_t>(bytes.begin(), bytes.end());
}

TEST(LibraryLiblogTest, RefusedModelLogsThroughTheSystemLog) {
  void* library = dlopen(OSVI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto new_data = reinterpret_cast<NewEndpointerData>(
      dlsym(library, "Java_com_zelvar_speech_osvi_ZelvarEndpointerData_nativeNew"));
  ASSERT_NE(new_data, nullptr);

  osvi_testing::FakeJniEnv fake;
  const jbyteArray model = fake.NewByteArray(ModelWithUnreadableEngineNetwork());
  std::string logged;
  {
    osvi_testing::StderrCapture capture;
    EXPECT_EQ(new_data(fake.env(), nullptr, model, 16000), 0);
    logged = capture.Take();
  }
  EXPECT_TRUE(osvi_testing::TakeRaised(&fake, "java/lang/IllegalArgumentException",
                                       "Error parsing endpointer data buffer"));
  // Each liblog line: tag, priority letter, time stamp, then process and
  // thread, each right-aligned in five columns.
  char ids[32];
  std::snprintf(ids, sizeof ids, "%5d %5d ", static_cast<int>(getpid()),
                static_cast<int>(syscall(SYS_gettid)));
  const std::string stamp = "[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + std::string(ids);
  const std::regex expected(
      "OsviData E " + stamp + "Buffer pointer is NULL\\.\n"
      "OsviData E " + stamp + "Tried to read more data than was provided in buffer\\.\n"
      "OsviData E " + stamp + "Failed to read field_count for NeuralNetworkConfig\n"
      // A log entry: its line through liblog (which adds a blank line after
      // the entry's own newline), then its copy to standard error.
      "native E " + stamp +
      "network_config_loader\\.cc:[0-9]+ Unable to read model from stream\\.\n\n"
      "native : network_config_loader\\.cc:[0-9]+ Unable to read model from stream\\.\n"
      // The speech library's own line goes straight to standard error.
      "Failed to load the engine network\\.\n");
  EXPECT_TRUE(std::regex_match(logged, expected)) << logged;
  EXPECT_EQ(dlclose(library), 0);
}

}  // namespace
