// One-word once-initialisation that neither allocates nor takes a lock, for
// the process-wide state of the base runtime.
#ifndef VORN_BASE_INTERNAL_CALL_ONCE_H_
#define VORN_BASE_INTERNAL_CALL_ONCE_H_

#include <atomic>
#include <cstdint>
#include <utility>

#include "vorn/base/internal/spinlock_wait.h"

namespace vorn {
namespace base_internal {

// Values of a control word; it starts at kOnceInit (0, static storage).
constexpr uint32_t kOnceInit = 0;
constexpr uint32_t kOnceRunning = 0x65C2937B;
constexpr uint32_t kOnceWaiter = 0x05A308D2;
constexpr uint32_t kOnceDone = 0x3F2D8AB0;

// Claims the word for the caller, or waits until whoever claimed it is done.
// True when the caller must run the function and then call CallOnceFinish
// (or CallOnceAbandon when the function threw).
bool CallOnceClaim(std::atomic<uint32_t>* control);
void CallOnceFinish(std::atomic<uint32_t>* control);
// Gives the word back as not yet run, so that a waiting or later caller
// runs the function itself.
void CallOnceAbandon(std::atomic<uint32_t>* control);

// Runs `fn` exactly once per control word, whoever calls first; every other
// caller returns after the function has finished. A function that throws
// has not run: the exception goes to its caller and the next caller runs it.
template <typename Fn>
void CallOnce(std::atomic<uint32_t>* control, Fn&& fn) {
  if (control->load(std::memory_order_acquire) == kOnceDone) return;
  if (CallOnceClaim(control)) {
    try {
      std::forward<Fn>(fn)();
    } catch (...) {
      CallOnceAbandon(control);
      throw;
    }
    CallOnceFinish(control);
  }
}

}  // namespace base_internal
}  // namespace vorn

#endif  // VORN_BASE_INTERNAL_CALL_ONCE_H_
