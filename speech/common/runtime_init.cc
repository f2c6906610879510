// The base runtime's process-wide settings made at load: the spin counts of
// the mutex and the spin lock depend on whether another processor can
// release a lock while this one spins. The error codes register themselves
// in error_code.cc, which links first.
#include "speech/common/runtime_init.h"

#include "vorn/base/internal/spinlock.h"
#include "vorn/base/internal/sysinfo.h"
#include "vorn/synchronization/mutex.h"

namespace tamsa {

void SetMutexSpinCountForCpus(int cpus) {
  vorn::Mutex::SetSpinCount(cpus > 1 ? kMultiprocessorMutexSpins : 0);
}

void SetSpinLockSpinCountForCpus(int cpus) {
  // On one processor spinning cannot help: the count keeps its load-time 0.
  if (cpus > 1) {
    vorn::base_internal::SpinLock::SetSpinCount(kMultiprocessorSpinLockSpins);
  }
}

namespace {

struct MutexSpinCountAtLoad {
  MutexSpinCountAtLoad() {
    SetMutexSpinCountForCpus(vorn::base_internal::CountCpus());
  }
};

struct SpinLockSpinCountAtLoad {
  SpinLockSpinCountAtLoad() {
    SetSpinLockSpinCountForCpus(vorn::base_internal::CountCpus());
  }
};

// In load order: the mutex's count, then (after the allocator and hook
// state of the lower layers) the spin lock's.
const MutexSpinCountAtLoad g_mutex_spin_count_at_load;
const SpinLockSpinCountAtLoad g_spin_lock_spin_count_at_load;

}  // namespace

}  // namespace tamsa
