// Process-wide settings of the base runtime made when the library loads.
#ifndef SPEECH_COMMON_RUNTIME_INIT_H_
#define SPEECH_COMMON_RUNTIME_INIT_H_

namespace tamsa {

constexpr int kMultiprocessorMutexSpins = 1500;
constexpr int kMultiprocessorSpinLockSpins = 1000;

// The mutex spins kMultiprocessorMutexSpins times before queueing when
// there is more than one processor, else not at all.
void SetMutexSpinCountForCpus(int cpus);
// The spin lock spins kMultiprocessorSpinLockSpins reads before backing off
// when there is more than one processor; otherwise its count is left as it
// is (0 from load).
void SetSpinLockSpinCountForCpus(int cpus);

}  // namespace tamsa

#endif  // SPEECH_COMMON_RUNTIME_INIT_H_
