// How many threads a product may use and how its work is cut between them.
#ifndef QUARVEL_TASK_SPLIT_H_
#define QUARVEL_TASK_SPLIT_H_

#include <cstdint>

namespace quarvel {

// The cap when it is positive; the number of configured processors (read
// once per process) when it is 0. Never below 1.
int32_t ResolveThreadCount(int32_t cap);

// Threads for a blocked product: at most one per 16 rows and one per 65,536
// multiply-adds; at least 1.
int32_t BlockedGemmThreadCount(int32_t cap, int32_t rows, int32_t cols, int32_t depth);

// A rectangle of a fast-path product.
struct TaskRegion {
  int32_t row_offset;
  int32_t rows;
  int32_t col_offset;
  int32_t cols;
};

// Cuts a rows x cols product into at most max(1, threads) regions along its
// longer side (columns when the two are as long), in order, the last taking
// the remainder. Writes them to `regions`, which has room for
// max(1, threads) entries, and returns their number (at least 1).
int32_t SplitIntoTaskRegions(int32_t threads, int32_t rows, int32_t cols, int32_t depth,
                             TaskRegion* regions);

}  // namespace quarvel

#endif  // QUARVEL_TASK_SPLIT_H_
