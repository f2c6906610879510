// Whether asking the heap for an exabyte comes back as a null pointer here.
// The sanitizers' allocators report such a request themselves, and on
// 32-bit hosts a request that fits size_t may be granted.
#ifndef QUARVEL_HUGE_ALLOCATION_TEST_UTIL_H_
#define QUARVEL_HUGE_ALLOCATION_TEST_UTIL_H_

#include <cstddef>

namespace quarvel {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUARVEL_TEST_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUARVEL_TEST_SANITIZER_ALLOCATOR 1
#endif
#endif

#if defined(QUARVEL_TEST_SANITIZER_ALLOCATOR)
constexpr bool kHugeAllocationsReturnNull = false;
#else
constexpr bool kHugeAllocationsReturnNull = sizeof(size_t) >= 8;
#endif

}  // namespace quarvel

#endif  // QUARVEL_HUGE_ALLOCATION_TEST_UTIL_H_
