// Test memory that ends right before a page the process may not touch, so
// that a kernel reading one byte past its operand faults at once instead of
// reading stale memory. The bytes can instead begin right after such a page,
// to catch reads before the operand.
#ifndef QUARVEL_TESTING_GUARDED_BUFFER_H_
#define QUARVEL_TESTING_GUARDED_BUFFER_H_

#include <cstddef>
#include <cstdint>

namespace quarvel_testing {

class GuardedBuffer {
 public:
  enum class Edge { kEndAtGuard, kStartAtGuard };

  // `bytes` usable bytes, zero-filled. With kEndAtGuard the last byte sits
  // just before a protected page (so the start is as aligned as `bytes`
  // allows: a multiple of 32 bytes gives a 32-byte aligned start); with
  // kStartAtGuard the first byte sits just after one, on a page boundary.
  explicit GuardedBuffer(size_t bytes, Edge edge = Edge::kEndAtGuard);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

  // The buffer viewed as elements of T (the caller keeps to its alignment).
  template <typename T>
  T* As() {
    return reinterpret_cast<T*>(data_);
  }

  // Copies size() bytes from src.
  void CopyFrom(const void* src);

 private:
  uint8_t* mapping_ = nullptr;
  size_t mapping_bytes_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace quarvel_testing

#endif  // QUARVEL_TESTING_GUARDED_BUFFER_H_
