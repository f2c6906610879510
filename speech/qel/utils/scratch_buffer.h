// Scratch memory taken and released within one kernel call. The kernels have
// no way to report a failure, so exhausted memory ends the process with a
// fatal log entry instead of handing back a null block.
#ifndef SPEECH_QEL_UTILS_SCRATCH_BUFFER_H_
#define SPEECH_QEL_UTILS_SCRATCH_BUFFER_H_

#include <cstddef>
#include <cstdint>

namespace qel {

// A 16-byte-aligned heap block of `count` elements of `element_size` bytes,
// zeroed when asked. A count of 0 gives a valid empty block.
void* AllocateScratch(size_t count, size_t element_size, bool zeroed);
void FreeScratch(void* block);

template <typename T>
class ScratchArray {
 public:
  explicit ScratchArray(size_t count, bool zeroed = false)
      : data_(static_cast<T*>(AllocateScratch(count, sizeof(T), zeroed))) {}
  ~ScratchArray() { FreeScratch(data_); }
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;

  T* get() { return data_; }
  T& operator[](size_t i) { return data_[i]; }

 private:
  T* data_;
};

}  // namespace qel

#endif  // SPEECH_QEL_UTILS_SCRATCH_BUFFER_H_
