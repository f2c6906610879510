#include "speech/qel/utils/scratch_buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/logging.h"

namespace qel {

namespace {
constexpr size_t kScratchAlignment = 16;
}  // namespace

void* AllocateScratch(size_t count, size_t element_size, bool zeroed) {
  if (element_size != 0 && count > SIZE_MAX / element_size) {
    LOG(FATAL) << "Scratch of " << count << " elements of " << element_size
               << " bytes does not fit in memory.";
  }
  const size_t bytes = count * element_size;
  void* block = nullptr;
  // At least one byte, so that an empty request still gives a block to free.
  if (posix_memalign(&block, kScratchAlignment, bytes > 0 ? bytes : 1) != 0) {
    LOG(FATAL) << "Unable to allocate " << bytes << " bytes of scratch memory.";
  }
  if (zeroed) std::memset(block, 0, bytes);
  return block;
}

void FreeScratch(void* block) { std::free(block); }

}  // namespace qel
