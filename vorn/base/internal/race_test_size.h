// The sizes of the runtime's race tests. Natively and under ThreadSanitizer
// a race test runs about 10^5 operations, enough to hit rare interleavings;
// ARMv7 builds are tested under an emulator, where every thread switch is
// slow, and run a sixteenth of that.
#ifndef VORN_BASE_INTERNAL_RACE_TEST_SIZE_H_
#define VORN_BASE_INTERNAL_RACE_TEST_SIZE_H_

namespace vorn {

constexpr int RaceTestOps(int native_ops) {
#if defined(__arm__)
  return native_ops / 16 > 0 ? native_ops / 16 : 1;
#else
  return native_ops;
#endif
}

}  // namespace vorn

#endif  // VORN_BASE_INTERNAL_RACE_TEST_SIZE_H_
