// Test support: the largest single heap request a stretch of code makes.
// Linking largest_allocation.cc replaces malloc and its siblings (and so
// operator new) with forms that record the size over glibc's own; it is
// left out of sanitizer builds, whose allocator must stay in place.
#ifndef SPEECH_QEL_ENGINES_NET_TESTING_LARGEST_ALLOCATION_H_
#define SPEECH_QEL_ENGINES_NET_TESTING_LARGEST_ALLOCATION_H_

#include <cstddef>

namespace qel_testing {

// Records the largest request made while it lives (on any thread).
class LargestAllocation {
 public:
  LargestAllocation();
  ~LargestAllocation();
  LargestAllocation(const LargestAllocation&) = delete;
  LargestAllocation& operator=(const LargestAllocation&) = delete;

  size_t bytes() const;
};

}  // namespace qel_testing

#endif  // SPEECH_QEL_ENGINES_NET_TESTING_LARGEST_ALLOCATION_H_
