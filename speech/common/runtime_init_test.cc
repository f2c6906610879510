#include "speech/common/runtime_init.h"
#include "speech/common/runtime_init_expectations.h"

#include "gtest/gtest.h"
#include "speech/common/error_code.h"
#include "vorn/base/internal/low_level_alloc.h"
#include "vorn/base/internal/spinlock.h"
#include "vorn/base/internal/sysinfo.h"
#include "vorn/synchronization/internal/thread_record.h"
#include "vorn/synchronization/mutex.h"

namespace tamsa {
namespace {

using vorn::Mutex;
using vorn::base_internal::CountCpus;
using vorn::base_internal::SpinLock;

// First, before any test here makes a thread wait: the load leaves the
// allocator arenas and the thread-local key to their first use.
TEST(RuntimeInitTest, LoadLeavesArenasAndThreadKeyUnmade) {
  using vorn::base_internal::LowLevelAlloc;
  EXPECT_FALSE(LowLevelAlloc::IsSetUpForTest(LowLevelAlloc::DefaultArena()));
  EXPECT_FALSE(LowLevelAlloc::IsSetUpForTest(LowLevelAlloc::UnhookedArena()));
  EXPECT_FALSE(LowLevelAlloc::IsSetUpForTest(LowLevelAlloc::UnhookedAsyncSigSafeArena()));
  EXPECT_FALSE(vorn::synchronization_internal::ThreadRecordKeyExistsForTest());
}

TEST(RuntimeInitTest, LoadSetsSpinCountsByProcessorCount) {
  const bool multiprocessor = CountCpus() > 1;
  EXPECT_EQ(Mutex::SpinCount(), multiprocessor ? 1500 : 0);
  EXPECT_EQ(SpinLock::SpinCount(), multiprocessor ? 1000 : 0);
  // The error registry is filled by then: SUCCESS and 38 codes.
  EXPECT_EQ(RegisteredErrorCountForTest(), 39u);
}

TEST(RuntimeInitTest, LoadLeavesItsOtherObjectsAtTheirDefaults) {
  const LoadTimeObjectsView view = LoadTimeObjectsForTest();
  ExpectLoadTimeDefaults(view);
}

TEST(RuntimeInitTest, SingleProcessorMakesBothCountsZero) {
  const int mutex_spins = Mutex::SpinCount();
  const int spin_lock_spins = SpinLock::SpinCount();
  SpinLock::SetSpinCount(0);  // as before load
  SetMutexSpinCountForCpus(1);
  SetSpinLockSpinCountForCpus(1);
  EXPECT_EQ(Mutex::SpinCount(), 0);
  EXPECT_EQ(SpinLock::SpinCount(), 0);
  // Locks still work with no spinning at all.
  Mutex mu;
  mu.Lock();
  mu.Unlock();
  SpinLock spin;
  spin.Lock();
  spin.Unlock();
  SetMutexSpinCountForCpus(2);
  SetSpinLockSpinCountForCpus(2);
  EXPECT_EQ(Mutex::SpinCount(), 1500);
  EXPECT_EQ(SpinLock::SpinCount(), 1000);
  Mutex::SetSpinCount(mutex_spins);
  SpinLock::SetSpinCount(spin_lock_spins);
}

}  // namespace
}  // namespace tamsa
