// Every strict prefix and every single-byte change of valid records that
// use every kind of field and both branches of each choice. Run under AddressSanitizer, this shows that no
// input makes the reader touch a byte outside the buffer, and that whatever
// it accepts points only inside the buffer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/record_reader.h"
#include "speech/osvi/data/testing/record_test_types.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_testing::AlignedBytes;
using osvi_testing::Bytes;
using osvi_testing::Record;
using record_test::Outer;
using record_test::Sample;

struct SweepRead {
  int ok;
  void* record;
};

// A fixture file and the record type it holds: a Sample on its own, or one
// inline in an Outer.
struct SweepFixture {
  const char* name;
  const RecordRecipe* layout;
  Bytes bytes;
};

// The other branches of the same kinds, nested behind a two-byte field so
// that the Sample starts at an odd offset: the optional record absent, the
// union's other member, one array element, a blob whose width field is 4.
// It ends with a scalar, so every strict prefix is incomplete.
Bytes OuterWithOtherBranches() {
  Record element;
  element.I16(1, 5);
  Record choice;
  choice.I32(1, -3);
  Record sample;
  sample.F32(2, -1.5f)
      .Absent(5)
      .I32(6, 1)
      .Array(7, {element})
      .U16(250, 17)
      .Blob(8, Bytes(17, 0x3c), 16)
      .I8(9, 4)
      .U32(251, 9)
      .PaddedBlob(10, Bytes(36, 0x11), 16, 4)
      .U8(11, 0)
      .Union(12, choice)
      .I16(13, 1)
      .Int16Array(14, {7})
      .I32(15, -1);
  Record outer;
  outer.I16(1, 3).Inline(2, sample);
  return outer.ToBytes();
}

std::vector<SweepFixture> Fixtures() {
  return {{"sample", &record_test::kSampleRecipe, record_test::ValidSample().ToBytes()},
          {"outer", &record_test::kOuterRecipe, OuterWithOtherBranches()}};
}

// Reads `bytes` from an exactly sized, 16-aligned copy and, on success,
// checks every pointer and length against the copy's bounds.
SweepRead ReadAndCheck(const SweepFixture& fixture, const Bytes& bytes) {
  AlignedBytes buffer(bytes);
  ReadBuffer rb = buffer.Reader();
  MemoryArena arena;
  InitHeapArena(&arena);
  alignas(16) Outer outer;
  Sample& s = outer.sample;
  void* obj = fixture.layout == &record_test::kSampleRecipe ? static_cast<void*>(&s) : &outer;
  SweepRead result;
  result.record = ReadRecord(*fixture.layout, &rb, obj, &result.ok, &arena);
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
  for (const SweepFixture& fixture : Fixtures()) {
    SCOPED_TRACE(fixture.name);
    osvi_testing::StderrCapture quiet;
    ASSERT_EQ(ReadAndCheck(fixture, fixture.bytes).ok, 1) << quiet.Take();
    for (size_t n = 0; n < fixture.bytes.size(); ++n) {
      SweepRead r = ReadAndCheck(fixture, osvi_testing::Prefix(fixture.bytes, n));
      EXPECT_EQ(r.ok, 0) << "prefix of " << n << " bytes";
      EXPECT_EQ(r.record, nullptr);
      quiet.Take();
    }
  }
}

TEST(RecordSweepTest, EverySingleByteChangeStaysInsideTheBuffer) {
  for (const SweepFixture& fixture : Fixtures()) {
    SCOPED_TRACE(fixture.name);
    osvi_testing::StderrCapture quiet;
    int accepted = 0;
    for (size_t i = 0; i < fixture.bytes.size(); ++i) {
      for (int mask = 1; mask < 256; ++mask) {
        const Bytes changed = osvi_testing::CorruptByte(fixture.bytes, i, static_cast<uint8_t>(mask));
        SweepRead r = ReadAndCheck(fixture, changed);
        ASSERT_EQ(r.ok == 1, r.record != nullptr) << "byte " << i << " mask " << mask;
        accepted += r.ok;
      }
      quiet.Take();
    }
    // Changed values in data or padding are still valid records.
    EXPECT_GT(accepted, 0);
  }
}

}  // namespace
}  // namespace osvi
