// Counts every heap allocation of a benchmark process, so a benchmark can
// show that its measured loop allocates nothing. Linking allocation_counter.cc
// replaces malloc and its siblings with counting forms over glibc's own.
#ifndef OSVI_BENCH_ALLOCATION_COUNTER_H_
#define OSVI_BENCH_ALLOCATION_COUNTER_H_

#include <cstdint>

namespace osvi_bench {

// Heap allocations made so far by the whole process.
uint64_t AllocationCount();

}  // namespace osvi_bench

#endif  // OSVI_BENCH_ALLOCATION_COUNTER_H_
