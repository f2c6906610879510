#include "vorn/base/internal/call_once.h"

namespace vorn {
namespace base_internal {

bool CallOnceClaim(std::atomic<uint32_t>* control) {
  uint32_t expected = kOnceInit;
  if (control->compare_exchange_strong(expected, kOnceRunning,
                                       std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
    return true;
  }
  // Take over a word that went back to 0, mark ourselves as a waiter of a
  // running call, or stop at done.
  static const SpinLockWaitTransition kTransitions[] = {
      {kOnceInit, kOnceRunning, true},
      {kOnceRunning, kOnceWaiter, false},
      {kOnceDone, kOnceDone, true},
  };
  const uint32_t seen =
      WaitOnLockWord(control, 3, kTransitions, SCHEDULE_COOPERATIVE_AND_KERNEL);
  return seen == kOnceInit;
}

void CallOnceFinish(std::atomic<uint32_t>* control) {
  const uint32_t old = control->exchange(kOnceDone, std::memory_order_acq_rel);
  if (old == kOnceWaiter) WakeLockWordWaiters(control, true);
}

void CallOnceAbandon(std::atomic<uint32_t>* control) {
  // Waiters poll for the done value or for 0, which they then claim.
  const uint32_t old = control->exchange(kOnceInit, std::memory_order_acq_rel);
  if (old == kOnceWaiter) WakeLockWordWaiters(control, true);
}

}  // namespace base_internal
}  // namespace vorn
