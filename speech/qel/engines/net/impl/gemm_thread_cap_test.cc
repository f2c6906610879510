/*
 * Checks that the plain and the neon build both report the cap at load and that the matrix
 * library's own cap reads 1.
 */
#include "speech/qel/utils/gemm_thread_cap.h"

#include "gtest/gtest.h"
#include "quarvel/gemm_entry.h"

namespace qel {
namespace {

TEST(GemmThreadCapTest, BothBuildsCapTheMatrixLibraryAtLoad) {
  EXPECT_TRUE(GemmThreadsCappedAtLoad());
  EXPECT_TRUE(neon::GemmThreadsCappedAtLoad());
  EXPECT_EQ(quarvel::GemmEntryStatsForTest().thread_cap, 1);
}

}  // namespace
}  // namespace qel
