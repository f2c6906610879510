// Every strict prefix and every single-byte change of a valid record that
// uses every kind of field. Run under AddressSanitizer, this shows that no
// input makes the reader touch a byte outside the buffer, and that whatever
// it accepts points only inside the buffer.
#include <cstdint>
#include <cstring>

#include "gtest/gtest.h"
#include "speech/osvi/data/record_reader.h"
#include "speech/osvi/data/record_test_types.h"
#include "speech/osvi/testing/record_writer.h"
#include "speech/osvi/testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_testing::AlignedBytes;
using osvi_testing::Bytes;
using record_test::Sample;

struct SweepRead {
  int ok;
  void* record;
};

// Reads `bytes` from an exactly sized, 16-aligned copy and, on success,
// checks every pointer and length against the copy's bounds.
SweepRead ReadAndCheck(const Bytes& bytes) {
  AlignedBytes buffer(bytes);
  ReadBuffer rb = buffer.Reader();
  MemoryArena arena;
  InitHeapArena(&arena);
  alignas(16) Sample s;
  SweepRead result;
  result.record = ReadRecord(record_test::kSampleSpec, &rb, &s, &result.ok, &arena);
  if (result.ok) {
    const uint8_t* begin = buffer.data();
    const uint8_t* end = begin + buffer.size();
    auto inside = [&](const void* p, int64_t len) {
      if (len == 0) return true;
      const uint8_t* q = static_cast<const uint8_t*>(p);
      return q != nullptr && q >= begin && len > 0 && len <= end - q;
    };
    EXPECT_LE(rb.pos, buffer.size());
    EXPECT_TRUE(inside(s.data, s.data_size));
    EXPECT_TRUE(inside(s.values, int64_t{s.values_size} * s.bytes_per_value));
    EXPECT_TRUE(inside(s.codes, int64_t{s.num_codes} * 2));
    EXPECT_EQ(s.num_elements == 0, s.elements == nullptr);
    EXPECT_GE(s.num_elements, 0);
    for (int32_t i = 0; i < s.num_elements; ++i) (void)s.elements[i].value;
    if (s.extra != nullptr) (void)s.extra->a;
  }
  FreeArena(&arena);
  return result;
}

TEST(RecordSweepTest, EveryStrictPrefixFails) {
  const Bytes bytes = record_test::ValidSample().ToBytes();
  osvi_testing::StderrCapture quiet;
  ASSERT_EQ(ReadAndCheck(bytes).ok, 1);
  for (size_t n = 0; n < bytes.size(); ++n) {
    SweepRead r = ReadAndCheck(osvi_testing::Prefix(bytes, n));
    EXPECT_EQ(r.ok, 0) << "prefix of " << n << " bytes";
    EXPECT_EQ(r.record, nullptr);
    quiet.Take();
  }
}

TEST(RecordSweepTest, EverySingleByteChangeStaysInsideTheBuffer) {
  const Bytes bytes = record_test::ValidSample().ToBytes();
  osvi_testing::StderrCapture quiet;
  int accepted = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (int mask = 1; mask < 256; ++mask) {
      SweepRead r = ReadAndCheck(osvi_testing::CorruptByte(bytes, i, static_cast<uint8_t>(mask)));
      ASSERT_EQ(r.ok == 1, r.record != nullptr) << "byte " << i << " mask " << mask;
      accepted += r.ok;
    }
    quiet.Take();
  }
  // Changed values in data or padding are still valid records.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace osvi
