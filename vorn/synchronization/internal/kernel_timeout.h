// A deadline for the futex waits: nanoseconds since the epoch on the
// real-time clock, or none.
#ifndef VORN_SYNCHRONIZATION_INTERNAL_KERNEL_TIMEOUT_H_
#define VORN_SYNCHRONIZATION_INTERNAL_KERNEL_TIMEOUT_H_

#include <cstdint>

namespace vorn {

class KernelTimeout {
 public:
  // Waits for ever.
  static constexpr KernelTimeout Never() { return KernelTimeout(0); }
  // A deadline at or before the epoch is already past.
  static constexpr KernelTimeout FromAbsoluteNanos(int64_t nanos) {
    return KernelTimeout(nanos <= 0 ? 1 : nanos);
  }
  constexpr bool has_timeout() const { return nanos_ != 0; }
  constexpr int64_t absolute_nanos() const { return nanos_; }

 private:
  constexpr explicit KernelTimeout(int64_t nanos) : nanos_(nanos) {}
  int64_t nanos_;
};

}  // namespace vorn

#endif  // VORN_SYNCHRONIZATION_INTERNAL_KERNEL_TIMEOUT_H_
