#include "speech/qel/engines/net/impl/aligned_floats.h"

#include <cstdlib>
#include <cstring>

namespace qel {

int64_t CheckedBufferElements(int64_t a, int64_t b, int64_t c) {
  if (a < 0 || b < 0 || c < 0) return -1;
  if (a == 0 || b == 0 || c == 0) return 0;
  if (a > kMaxBufferElements || b > kMaxBufferElements / a) return -1;
  const int64_t ab = a * b;
  if (c > kMaxBufferElements / ab) return -1;
  return ab * c;
}

AlignedFloats::~AlignedFloats() { std::free(data_); }

bool AlignedFloats::Allocate(int64_t count) {
  if (count < 0 || count > kMaxBufferElements) return false;
  float* block = nullptr;
  if (count > 0) {
    void* memory = nullptr;
    const size_t bytes = static_cast<size_t>(count) * sizeof(float);
    if (posix_memalign(&memory, 16, bytes) != 0) return false;
    // Zeroed, so that rows no computation has written yet (inactive batch
    // entries, a layer not yet computed) read as zeros, not as garbage.
    std::memset(memory, 0, bytes);
    block = static_cast<float*>(memory);
  }
  std::free(data_);
  data_ = block;
  size_ = count;
  return true;
}

}  // namespace qel
