// Process-wide settings and objects of the base runtime made when the
// library loads.
#ifndef SPEECH_COMMON_RUNTIME_INIT_H_
#define SPEECH_COMMON_RUNTIME_INIT_H_

#include <cstdint>
#include <string>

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

// What the load-time objects that nothing in this library reads hold, for
// tests that check the state the load leaves.
struct LoadTimeObjectsView {
  // The words of the static mutexes: the two of the start-up pair, the one
  // beside the guarded objects, the log-sink list's two and the last one.
  uintptr_t mutex_words[6];
  int sizes[2];                 // both 4096
  bool flag_switches[2];        // both true
  const std::string* flag_texts[2];          // the flags' storage
  const std::string* const* flag_text_refs;  // pointers to that storage
  int guarded_objects_built;    // 3
  size_t log_sinks;             // 0
  uint32_t spin_lock_word;      // 0
  int unset_values[4];          // all -1
  bool posix_mutex_free;        // it can be taken at once
};
LoadTimeObjectsView LoadTimeObjectsForTest();

}  // namespace tamsa

#endif  // SPEECH_COMMON_RUNTIME_INIT_H_
