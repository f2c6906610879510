// Malformed copies of a valid file for robustness sweeps: every strict
// prefix, and copies that differ from it in exactly one byte.
//
//   SweepOutcome LoadAndRun(const Bytes& file);  // the test's own
//   ExpectEveryStrictPrefixRefusedByTheReader(file, LoadAndRun);
//   int ran = ExpectEverySingleByteChangeRefusedOrRun(file, 60000, 7, LoadAndRun);
#ifndef OSVI_DATA_TESTING_BYTE_SWEEP_H_
#define OSVI_DATA_TESTING_BYTE_SWEEP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "speech/osvi/data/testing/record_writer.h"

namespace osvi_testing {

// The byte at `offset` replaced by `value` (never the value it had).
struct ByteChange {
  size_t offset;
  uint8_t value;
};

// Every change of one byte to each of its 255 other values, offset by
// offset, when there are at most `limit` of them. A larger file gets, at
// every offset, an equal share of `limit` (at least one) of those values,
// drawn without repetition by a generator seeded with `seed`, so that each
// byte is still changed several ways and a failure can be replayed.
std::vector<ByteChange> SingleByteChanges(const Bytes& bytes, size_t limit, uint32_t seed);

// A copy of `bytes` with the change applied.
Bytes WithByteChange(const Bytes& bytes, const ByteChange& change);

// "byte 12 = 0x7f", for failure messages.
std::string Describe(const ByteChange& change);

// What one attempt to load and use a file came to.
enum class SweepOutcome { kRefusedByReader, kRefusedByBuild, kRan };
using SweepAttempt = std::function<SweepOutcome(const Bytes& file)>;

// Every strict prefix of `bytes` must be refused by the reader, with a line
// on standard error.
void ExpectEveryStrictPrefixRefusedByTheReader(const Bytes& bytes, const SweepAttempt& attempt);

// Every change of SingleByteChanges(bytes, limit, seed) must be refused,
// with a line on standard error, or run. Stops at the first silent refusal.
// Returns how many ran.
int ExpectEverySingleByteChangeRefusedOrRun(const Bytes& bytes, size_t limit, uint32_t seed,
                                            const SweepAttempt& attempt);

// The memory of the mutants a sweep builds: an attempt reports what the
// objects it built hold (their arenas' totals) and the cap they must stay
// within. One above its cap fails the test (the caller's trace names the
// mutant); the largest report is kept for the sweep's summary.
void ExpectHeldWithinCap(const char* object, uint64_t held_bytes, uint64_t cap);

// The largest report since the last call, which starts a new sweep; it is
// also printed and recorded as the test's property "peak_held_bytes".
uint64_t TakePeakHeldBytes();

}  // namespace osvi_testing

#endif  // OSVI_DATA_TESTING_BYTE_SWEEP_H_
