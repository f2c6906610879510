// Aligned heap blocks with an optional prefix, for the arrays of engine
// records. Both functions take C allocation only (no exception).
#ifndef SPEECH_OSVI_DATA_ALIGNED_ALLOC_H_
#define SPEECH_OSVI_DATA_ALIGNED_ALLOC_H_

#include <cstddef>

namespace speech_data {

// `size` bytes at `alignment` (a power of two), after `prefix` bytes
// rounded up to the alignment; null for size 0 or when the block cannot be
// allocated.
void* AllocAlignedWithPrefix(size_t size, size_t alignment, size_t prefix);

// Frees a block made with the same alignment and prefix and sets *ptr to
// null; a null *ptr is left alone.
void FreeAlignedWithPrefix(void** ptr, size_t alignment, size_t prefix);

// The same for a typed pointer.
template <typename T>
void FreeAligned(T** ptr) {
  void* block = *ptr;
  FreeAlignedWithPrefix(&block, 16, 0);
  *ptr = nullptr;
}

}  // namespace speech_data

#endif  // SPEECH_OSVI_DATA_ALIGNED_ALLOC_H_
