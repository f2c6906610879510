/*
 * Maps whole pages with an inaccessible one at each end and places the data against one of them. A
 * failed system call aborts the process, so a constructed buffer always has its guards.
 */
#include "quarvel/testing/guarded_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarvel_testing {

GuardedBuffer::GuardedBuffer(size_t bytes, Edge edge) : size_(bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up: with 4096-byte pages, 100 bytes take one page and start 3996 into it at
  // kEndAtGuard. Zero bytes take none.
  const size_t data_pages = (bytes + page - 1) / page;
  // A protected page on either side of the usable pages.
  mapping_bytes_ = (data_pages + 2) * page;
  void* mapping = mmap(nullptr, mapping_bytes_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    std::perror("GuardedBuffer: mmap");
    std::abort();
  }
  mapping_ = static_cast<uint8_t*>(mapping);
  uint8_t* first_data_page = mapping_ + page;
  uint8_t* trailing_guard = first_data_page + data_pages * page;
  if (mprotect(mapping_, page, PROT_NONE) != 0 || mprotect(trailing_guard, page, PROT_NONE) != 0) {
    std::perror("GuardedBuffer: mprotect");
    std::abort();
  }
  data_ = edge == Edge::kEndAtGuard ? trailing_guard - bytes : first_data_page;
}

GuardedBuffer::~GuardedBuffer() { munmap(mapping_, mapping_bytes_); }

void GuardedBuffer::CopyFrom(const void* src) {
  // An empty source may be a null pointer, which memcpy does not allow even for size 0.
  if (size_ > 0) std::memcpy(data_, src, size_);
}

}  // namespace quarvel_testing
