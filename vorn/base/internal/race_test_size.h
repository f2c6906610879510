// The sizes of the runtime's race tests, and the gate that starts their
// threads together. Natively and under ThreadSanitizer a race test runs
// about 10^5 operations, enough to hit rare interleavings. ARMv7 builds are
// tested under an emulator that runs the threads on the host's processors
// in the host's memory order, so repeating there finds little that the
// native run does not: they run a quarter of that.
#ifndef VORN_BASE_INTERNAL_RACE_TEST_SIZE_H_
#define VORN_BASE_INTERNAL_RACE_TEST_SIZE_H_

#include <atomic>
#include <thread>

namespace vorn {

constexpr int RaceTestOps(int native_ops) {
#if defined(__arm__)
  return native_ops / 4 > 0 ? native_ops / 4 : 1;
#else
  return native_ops;
#endif
}

// Holds each racing thread until all of them have arrived. Threads are
// started one after another, and a thread that begins while the others
// are still being created may finish its share before they run: its
// operations would race with nobody.
class StartingGate {
 public:
  explicit StartingGate(int threads) : waiting_(threads) {}
  StartingGate(const StartingGate&) = delete;
  StartingGate& operator=(const StartingGate&) = delete;

  void ArriveAndWait() {
    waiting_.fetch_sub(1, std::memory_order_acq_rel);
    while (waiting_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

}  // namespace vorn

#endif  // VORN_BASE_INTERNAL_RACE_TEST_SIZE_H_
