/*
 * Hands out pointers that lie past a prefix rounded up to whole alignment units, so they stay
 * aligned and the block start can be recomputed when freeing.
 */
#include "speech/osvi/data/aligned_alloc.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>

namespace speech_data {
namespace {

size_t RoundedPrefix(size_t prefix, size_t alignment) {
  // Prefix 20 at alignment 16 gives 35 / 16 * 16 = 32; prefix 0 stays 0.
  return (prefix + alignment - 1) / alignment * alignment;
}

}  // namespace

void* AllocAlignedWithPrefix(size_t size, size_t alignment, size_t prefix) {
  if (size == 0) return nullptr;
  size_t rounded = RoundedPrefix(prefix, alignment);
  if (size > SIZE_MAX - rounded) return nullptr;
  uint8_t* block = static_cast<uint8_t*>(memalign(alignment, size + rounded));
  if (block == nullptr) return nullptr;
  return block + rounded;
}

void FreeAlignedWithPrefix(void** ptr, size_t alignment, size_t prefix) {
  if (*ptr == nullptr) return;
  std::free(static_cast<uint8_t*>(*ptr) - RoundedPrefix(prefix, alignment));
  *ptr = nullptr;
}

}  // namespace speech_data
