// A heap MemoryArena for a test's lifetime: initialised on construction,
// freed whole on destruction.
#ifndef TESTING_SCOPED_ARENA_H_
#define TESTING_SCOPED_ARENA_H_

#include "speech/osvi/data/memory_arena.h"

namespace osvi_testing {

class ScopedArena {
 public:
  ScopedArena() { osvi::InitHeapArena(&arena_); }
  ~ScopedArena() { osvi::FreeArena(&arena_); }
  ScopedArena(const ScopedArena&) = delete;
  ScopedArena& operator=(const ScopedArena&) = delete;
  osvi::MemoryArena* get() { return &arena_; }

 private:
  osvi::MemoryArena arena_;
};

}  // namespace osvi_testing

#endif  // TESTING_SCOPED_ARENA_H_
