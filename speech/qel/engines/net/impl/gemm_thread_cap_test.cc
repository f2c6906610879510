#include "speech/qel/utils/gemm_thread_cap.h"

#include "gtest/gtest.h"
#include "quarvel/gemm_entry.h"

namespace qel {
namespace {

// The matrix library's own default is one thread, so the cap alone cannot
// tell that the initialisers ran: the count of SetGemmMaxThreads calls
// made before main can. Nothing in this test binary sets the cap after
// load.
TEST(GemmThreadCapTest, BothBuildsCapTheMatrixLibraryAtLoad) {
  EXPECT_TRUE(GemmThreadsCappedAtLoad());
  EXPECT_TRUE(neon::GemmThreadsCappedAtLoad());
  const quarvel::GemmEntryStats stats = quarvel::GemmEntryStatsForTest();
  EXPECT_EQ(stats.thread_cap_sets, 2u);
  EXPECT_EQ(stats.thread_cap, 1);
}

}  // namespace
}  // namespace qel
