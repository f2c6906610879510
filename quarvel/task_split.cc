/*
 * Turns a thread cap and product sizes into a thread count, and a thread count into regions. Both
 * size-dependent functions clamp the threads twice, first by the sides and then by the
 * multiply-add count, so small products stay on one thread.
 */
#include "quarvel/task_split.h"

#include <unistd.h>

#include <algorithm>

namespace quarvel {
namespace {

int32_t ConfiguredProcessors() {
  static const int32_t count = [] {
    const long n = sysconf(_SC_NPROCESSORS_CONF);
    // sysconf returns -1 on failure, which becomes one processor.
    return n < 1 ? 1 : static_cast<int32_t>(std::min<long>(n, INT32_MAX));
  }();
  return count;
}

int64_t WorkOf(int32_t rows, int32_t cols, int32_t depth) {
  // Widened before multiplying: 1025 x 1025 x 2048 = 2,151,680,000 already exceeds int32_t.
  return static_cast<int64_t>(rows) * cols * depth;
}

}  // namespace

int32_t ResolveThreadCount(int32_t cap) {
  if (cap == 0) return ConfiguredProcessors();
  return std::max(cap, 1);
}

int32_t BlockedGemmThreadCount(int32_t cap, int32_t rows, int32_t cols, int32_t depth) {
  if (cap == 1) return 1;
  const int32_t n = ResolveThreadCount(cap);
  const int64_t t = std::min<int64_t>(n, (static_cast<int64_t>(rows) + 15) / 16);
  if (t <= 1) return 1;
  const int64_t work = WorkOf(rows, cols, depth) >> 16;
  if (work >= t) return static_cast<int32_t>(t);
  return static_cast<int32_t>(std::max<int64_t>(1, work));
}

int32_t SplitIntoTaskRegions(int32_t threads, int32_t rows, int32_t cols, int32_t depth,
                             TaskRegion* regions) {
  int64_t t = std::min<int64_t>(threads, std::max(rows / 4, cols / 4));
  t = std::min<int64_t>(t, WorkOf(rows, cols, depth) / 16000);
  if (t <= 1) {
    regions[0] = TaskRegion{0, rows, 0, cols};
    return 1;
  }
  const int32_t count = static_cast<int32_t>(t);
  // Matches the max above: count never exceeds a quarter of the cut side, so each part is at least
  // 4 long.
  const bool split_rows = rows / 4 > cols / 4;
  const int32_t length = split_rows ? rows : cols;
  const int32_t part = length / count;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t offset = i * part;
    // 100 rows in 3 parts gives 33, 33, 34.
    const int32_t size = i == count - 1 ? length - offset : part;
    regions[i] = split_rows ? TaskRegion{offset, size, 0, cols} : TaskRegion{0, rows, offset, size};
  }
  return count;
}

}  // namespace quarvel
