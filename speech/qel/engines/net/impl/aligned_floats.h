// An owned block of floats, 16-byte aligned, allocated without exceptions:
// the engine's buffers are sized by the model, so a failed allocation must
// come back as a result, never as std::bad_alloc.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_ALIGNED_FLOATS_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_ALIGNED_FLOATS_H_

#include <cstddef>
#include <cstdint>

namespace qel {

// The largest buffer the engine allocates for one layer or runner block, in
// elements. Widths that are bounded by no stored array (an input count
// whose weights have no columns, an auxiliary width) could otherwise ask
// for gigabytes from a model of a hundred bytes.
constexpr int64_t kMaxBufferElements = int64_t{1} << 24;

// The product of the factors when every one is >= 0 and the product is at
// most kMaxBufferElements, else -1.
int64_t CheckedBufferElements(int64_t a, int64_t b, int64_t c = 1);

class AlignedFloats {
 public:
  AlignedFloats() = default;
  ~AlignedFloats();
  AlignedFloats(const AlignedFloats&) = delete;
  AlignedFloats& operator=(const AlignedFloats&) = delete;

  // Replaces the block by a new one of `count` zeroed floats (none for 0).
  // On failure the old block is kept and the result is false.
  bool Allocate(int64_t count);

  // Exchanges the blocks of the two buffers.
  void Swap(AlignedFloats* other) {
    float* data = data_;
    data_ = other->data_;
    other->data_ = data;
    const int64_t size = size_;
    size_ = other->size_;
    other->size_ = size;
  }

  float* data() { return data_; }
  const float* data() const { return data_; }
  int64_t size() const { return size_; }

 private:
  float* data_ = nullptr;
  int64_t size_ = 0;
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_ALIGNED_FLOATS_H_
