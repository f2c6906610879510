#include "speech/qel/utils/has_neon.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/neon_query.h"

namespace {

// Runs first in this binary, so the threads race for the first query.
TEST(HasNeonTest, FirstUseFromManyThreadsGivesOneAnswer) {
  std::vector<int> answers(8, -1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&answers, i] { answers[i] = qel::HasNeon() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  for (int a : answers) EXPECT_EQ(a, osvi_platform::QueryNeon() ? 1 : 0);
}

TEST(HasNeonTest, AnswersLikeTheProcessorQuery) {
  EXPECT_EQ(qel::HasNeon(), osvi_platform::QueryNeon());
  // The ARMv7 tests run on an emulated core with NEON and on one without.
#if !defined(__arm__)
  EXPECT_FALSE(qel::HasNeon());
#endif
}

TEST(HasNeonTest, TestOverrideWinsOverTheCachedAnswer) {
  const bool processor = osvi_platform::QueryNeon();
  ASSERT_TRUE(osvi_platform::SetNeonOverrideForTest(0));
  EXPECT_FALSE(qel::HasNeon());
  if (processor) {
    ASSERT_TRUE(osvi_platform::SetNeonOverrideForTest(1));
    EXPECT_TRUE(qel::HasNeon());
  }
  ASSERT_TRUE(osvi_platform::SetNeonOverrideForTest(-1));
  EXPECT_EQ(qel::HasNeon(), processor);
}

}  // namespace
