/*
 * Builds damaged copies of a valid file and runs the caller's attempt on each, with standard error
 * captured so that a refusal can be matched to its message. The mutants are deterministic for a
 * given seed, limit and input. Memory reports go through a separate peak counter that spans calls
 * until it is taken.
 */
#include "speech/osvi/data/testing/byte_sweep.h"

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <random>
#include <string>

#include "gtest/gtest.h"
#include "testing/stderr_capture.h"

namespace osvi_testing {

std::vector<ByteChange> SingleByteChanges(const Bytes& bytes, size_t limit, uint32_t seed) {
  std::vector<ByteChange> changes;
  const size_t all = bytes.size() * 255;
  // With 1000 bytes and a limit of 60000, 255000 changes are too many, so each offset gets 60.
  // Empty input takes the first branch, which avoids dividing by zero. The share never passes 255,
  // so others[k] stays in range.
  const size_t per_offset =
      all <= limit ? 255 : (limit / bytes.size() > 0 ? limit / bytes.size() : 1);
  std::mt19937 rng(seed);
  for (size_t offset = 0; offset < bytes.size(); ++offset) {
    // The other values, in a random order when only some are taken.
    std::vector<uint8_t> others;
    for (int v = 0; v < 256; ++v) {
      if (v != bytes[offset]) others.push_back(static_cast<uint8_t>(v));
    }
    if (per_offset < others.size()) std::shuffle(others.begin(), others.end(), rng);
    for (size_t k = 0; k < per_offset; ++k) changes.push_back({offset, others[k]});
  }
  return changes;
}

Bytes WithByteChange(const Bytes& bytes, const ByteChange& change) {
  if (change.offset >= bytes.size()) {
    std::fprintf(stderr, "byte sweep misuse: change past the end\n");
    std::abort();
  }
  Bytes out = bytes;
  out[change.offset] = change.value;
  return out;
}

std::string Describe(const ByteChange& change) {
  // The longest text, with a 20-digit offset, needs 33 bytes including the terminator.
  char text[48];
  std::snprintf(text, sizeof text, "byte %zu = 0x%02x", change.offset, change.value);
  return text;
}

void ExpectEveryStrictPrefixRefusedByTheReader(const Bytes& bytes, const SweepAttempt& attempt) {
  StderrCapture capture;
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_EQ(attempt(Prefix(bytes, n)), SweepOutcome::kRefusedByReader) << n << " bytes";
    EXPECT_NE(capture.Take(), "") << n << " bytes";
  }
}

int ExpectEverySingleByteChangeRefusedOrRun(const Bytes& bytes, size_t limit, uint32_t seed,
                                            const SweepAttempt& attempt) {
  StderrCapture capture;
  int ran = 0;
  for (const ByteChange& change : SingleByteChanges(bytes, limit, seed)) {
    const SweepOutcome outcome = attempt(WithByteChange(bytes, change));
    // Taken after every attempt, even one that ran, so its output is not credited to the next
    // mutant.
    const std::string errors = capture.Take();
    if (outcome == SweepOutcome::kRan) {
      ++ran;
    } else if (errors.empty()) {
      ADD_FAILURE() << Describe(change) << " was refused without a message";
      break;
    }
  }
  return ran;
}

namespace {
uint64_t peak_held_bytes = 0;
}  // namespace

void ExpectHeldWithinCap(const char* object, uint64_t held_bytes, uint64_t cap) {
  EXPECT_LE(held_bytes, cap) << object << " holds more than its cap";
  // A report above the cap still counts towards the peak.
  if (held_bytes > peak_held_bytes) peak_held_bytes = held_bytes;
}

uint64_t TakePeakHeldBytes() {
  const uint64_t peak = peak_held_bytes;
  // Without this reset the next sweep would inherit this peak.
  peak_held_bytes = 0;
  std::printf("peak held: %llu bytes\n", static_cast<unsigned long long>(peak));
  ::testing::Test::RecordProperty("peak_held_bytes", std::to_string(peak));
  return peak;
}

}  // namespace osvi_testing
