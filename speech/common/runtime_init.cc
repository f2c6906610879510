// The base runtime's process-wide settings and objects made at load, in
// the order in which the loader initialises them: the error codes register
// themselves in error_code.cc, which links first; then come the static
// objects below. The spin counts of the mutex and the spin lock depend on
// whether another processor can release a lock while this one spins. The
// other objects are never read by this library: they stand ready for
// flags, a log-sink list and their locks that nothing fills, and keep
// the state after load what the runtime defines (every lock word 0, the
// integers at their defaults, each destructor registered for unload).
#include "speech/common/runtime_init.h"

#include <pthread.h>

#include <vector>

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

// A start-up pair of mutexes.
vorn::Mutex g_startup_mutex_first;
vorn::Mutex g_startup_mutex_second;

// Two sizes, both a page.
int g_size_first = 4096;
int g_size_second = 4096;

// Storage of command-line flags; nothing parses flags.
bool g_flag_switch_first = true;
bool g_flag_switch_second = true;
std::string g_flag_text_first;
std::string g_flag_text_second;
const std::string* const g_flag_text_refs[2] = {&g_flag_text_first, &g_flag_text_second};

// Three objects built once each, under their guards, with destructors;
// the load builds them.
int g_guarded_objects_built = 0;
struct GuardedObject {
  GuardedObject() { ++g_guarded_objects_built; }
  std::string text;
};
template <int kWhich>
const GuardedObject& Guarded() {
  static const GuardedObject object;
  return object;
}
struct GuardedObjectsAtLoad {
  GuardedObjectsAtLoad() {
    Guarded<0>();
    Guarded<1>();
    Guarded<2>();
  }
};
const GuardedObjectsAtLoad g_guarded_objects_at_load;
vorn::Mutex g_guarded_objects_mutex;

// A list of log sinks, with its two locks, to which nothing is added.
struct LogSinkList {
  vorn::Mutex list_mutex;
  vorn::Mutex send_mutex;
  std::vector<void*> sinks;
};
LogSinkList g_log_sinks;

vorn::Mutex g_last_mutex;

struct MutexSpinCountAtLoad {
  MutexSpinCountAtLoad() {
    SetMutexSpinCountForCpus(vorn::base_internal::CountCpus());
  }
};
const MutexSpinCountAtLoad g_mutex_spin_count_at_load;

vorn::base_internal::SpinLock g_startup_spin_lock(vorn::base_internal::SCHEDULE_KERNEL_ONLY);

// Four values not set yet.
int g_unset_values[4] = {-1, -1, -1, -1};

// A POSIX mutex, destroyed at unload.
struct StaticPosixMutex {
  ~StaticPosixMutex() { pthread_mutex_destroy(&mutex); }
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};
StaticPosixMutex g_posix_mutex;

// Last, after the allocator and hook state of the lower layers.
struct SpinLockSpinCountAtLoad {
  SpinLockSpinCountAtLoad() {
    SetSpinLockSpinCountForCpus(vorn::base_internal::CountCpus());
  }
};
const SpinLockSpinCountAtLoad g_spin_lock_spin_count_at_load;

}  // namespace

LoadTimeObjectsView LoadTimeObjectsForTest() {
  LoadTimeObjectsView view{};
  const vorn::Mutex* const mutexes[] = {
      &g_startup_mutex_first,   &g_startup_mutex_second,  &g_guarded_objects_mutex,
      &g_log_sinks.list_mutex, &g_log_sinks.send_mutex, &g_last_mutex};
  for (int i = 0; i < 6; ++i) view.mutex_words[i] = mutexes[i]->WordForTest();
  view.sizes[0] = g_size_first;
  view.sizes[1] = g_size_second;
  view.flag_switches[0] = g_flag_switch_first;
  view.flag_switches[1] = g_flag_switch_second;
  view.flag_texts[0] = &g_flag_text_first;
  view.flag_texts[1] = &g_flag_text_second;
  view.flag_text_refs = g_flag_text_refs;
  view.guarded_objects_built = g_guarded_objects_built;
  view.log_sinks = g_log_sinks.sinks.size();
  view.spin_lock_word = g_startup_spin_lock.WordForTest();
  for (int i = 0; i < 4; ++i) view.unset_values[i] = g_unset_values[i];
  view.posix_mutex_free = pthread_mutex_trylock(&g_posix_mutex.mutex) == 0;
  if (view.posix_mutex_free) pthread_mutex_unlock(&g_posix_mutex.mutex);
  return view;
}

}  // namespace tamsa
