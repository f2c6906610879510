/*
 * Tests the logging, CPU-feature and NEON-query layers on the host. The log tests read entries
 * either from captured standard error or through a sink that appends to a vector. The NEON tests
 * compare the answers with the auxiliary vector on ARM and expect none elsewhere. The sink and the
 * override are process-wide, so each test that sets one also resets it.
 */
#include <string>
#include <vector>

#if defined(__arm__)
#include <sys/auxv.h>
#endif

#include "gtest/gtest.h"
#include "platform/android_log.h"
#include "platform/cpu_features.h"
#include "platform/neon_query.h"
#include "testing/stderr_capture.h"

namespace {

struct Logged {
  int prio;
  std::string tag;
  std::string text;
};
// Points at the running test's local vector. It must be set before Capture is installed, and the
// sink removed before that vector goes out of scope.
std::vector<Logged>* g_logged = nullptr;
void Capture(int prio, const char* tag, const char* text) { g_logged->push_back({prio, tag, text}); }

TEST(AndroidLogTest, WritesPriorityTagAndTextToStandardError) {
  osvi_testing::StderrCapture capture;
  __android_log_write(ANDROID_LOG_ERROR, "native", "x.cc:12 went wrong");
  __android_log_print(ANDROID_LOG_INFO, "OsviData", "%d items", 3);
  EXPECT_EQ(capture.Take(), "E/native: x.cc:12 went wrong\nI/OsviData: 3 items\n");
}

TEST(AndroidLogTest, TextIsDataNotAFormat) {
  std::vector<Logged> logged;
  g_logged = &logged;
  osvi_platform::SetLogSinkForTest(Capture);
  __android_log_write(ANDROID_LOG_WARN, "native", "100%s %n");
  osvi_platform::SetLogSinkForTest(nullptr);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].prio, ANDROID_LOG_WARN);
  EXPECT_EQ(logged[0].tag, "native");
  EXPECT_EQ(logged[0].text, "100%s %n");
}

TEST(AndroidLogTest, LongFormattedEntryIsKeptWhole) {
  std::vector<Logged> logged;
  g_logged = &logged;
  osvi_platform::SetLogSinkForTest(Capture);
  // With the two brackets the entry has 5002 characters, more than the 1024-byte stack buffer, so
  // the second formatting pass runs.
  std::string long_text(5000, 'a');
  __android_log_print(ANDROID_LOG_DEBUG, "t", "<%s>", long_text.c_str());
  osvi_platform::SetLogSinkForTest(nullptr);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].text, "<" + long_text + ">");
}

TEST(NeonQueryTest, AnswersFromTheProcessor) {
#if defined(__arm__)
  EXPECT_EQ(android_getCpuFamily(), ANDROID_CPU_FAMILY_ARM);
  EXPECT_TRUE(android_getCpuFeatures() & ANDROID_CPU_ARM_FEATURE_ARMv7);
  // The ARMv7 tests run on an emulated core with NEON and on one without;
  // the auxiliary vector's NEON bit tells which.
  const bool hwcap_neon = (getauxval(AT_HWCAP) & (1ul << 12)) != 0;
  EXPECT_EQ(osvi_platform::QueryNeon(), hwcap_neon);
  EXPECT_EQ((android_getCpuFeatures() & ANDROID_CPU_ARM_FEATURE_NEON) != 0, hwcap_neon);
#else
  EXPECT_NE(android_getCpuFamily(), ANDROID_CPU_FAMILY_ARM);
  EXPECT_EQ(android_getCpuFeatures(), 0u);
  EXPECT_FALSE(osvi_platform::QueryNeon());
#endif
}

TEST(NeonQueryTest, OverrideCanOnlyForceWhatTheProcessorHas) {
  EXPECT_EQ(osvi_platform::NeonOverrideForTest(), -1);
  EXPECT_TRUE(osvi_platform::SetNeonOverrideForTest(0));
  EXPECT_EQ(osvi_platform::NeonOverrideForTest(), 0);
  // Forcing 1 succeeds exactly where the processor has NEON, so the query itself is the expected
  // value on every host.
  EXPECT_EQ(osvi_platform::SetNeonOverrideForTest(1), osvi_platform::QueryNeon());
  EXPECT_FALSE(osvi_platform::SetNeonOverrideForTest(7));
  // Lifts the override so that later tests start from -1 again.
  EXPECT_TRUE(osvi_platform::SetNeonOverrideForTest(-1));
  EXPECT_EQ(osvi_platform::NeonOverrideForTest(), -1);
}

}  // namespace
