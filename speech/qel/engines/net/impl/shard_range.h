// The share of a layer stage's rows that one shard computes: R rows over S
// shards, q = R / S and r = R mod S; shard s < r takes q + 1 rows from
// s * (q + 1), every other shard q rows from r + s * q. A shard may get no
// rows. The split is by whole rows, so no per-element sum depends on it.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_SHARD_RANGE_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_SHARD_RANGE_H_

#include <cstdint>

namespace qel {

struct ShardRange {
  int32_t begin;
  int32_t count;
};

inline ShardRange ShardRows(int32_t rows, int32_t shard, int32_t num_shards) {
  const int32_t q = rows / num_shards;
  const int32_t r = rows % num_shards;
  if (shard < r) return {shard * (q + 1), q + 1};
  return {r + shard * q, q};
}

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_SHARD_RANGE_H_
