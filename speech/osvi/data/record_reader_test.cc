/*
 * Exercises ReadRecord on byte strings written by hand or by the Record writer, checking the
 * decoded members, the position where reading stops and the exact text of failures. Read places
 * the bytes in a buffer, sets up a heap or buffer arena, captures standard error around the call
 * and returns a ReadOutcome; ReadOk adds a fill of the target and the success checks. Blobs point
 * into the buffer, and optional records and arrays into the arena, so a test must hold the outcome
 * while it follows such a pointer. Tests that need the buffer's first address or the arena's state
 * set these up themselves.
 */
#include "speech/osvi/data/record_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/testing/record_test_types.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_testing::AlignedBytes;
using osvi_testing::Bytes;
using osvi_testing::Record;
using osvi_testing::StderrCapture;
using namespace record_test;  // NOLINT

// Sentinel for Read's arena_capacity that selects a heap arena. Other values, 0 included, are the
// capacity of a buffer arena.
constexpr size_t kHeap = SIZE_MAX;

// Shifts fix the little-endian order of the format whatever the byte order of the host: 1.0f has
// the bits 0x3F800000 and gives {0, 0, 0x80, 0x3F}.
Bytes F32Bytes(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
          static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The buffer and arena of one read, kept alive as long as the outcome so
// that the record's pointers can be followed.
struct ReadResources {
  // Leaves the arena for Read to initialise, which has to happen before the destructor hands it to
  // FreeArena.
  explicit ReadResources(const Bytes& bytes) : buffer(bytes) {}
  ~ReadResources() { FreeArena(&arena); }
  AlignedBytes buffer;
  MemoryArena arena;
};

struct ReadOutcome {
  // Starts at neither 0 nor 1, so a read that returned without setting it would fail both the
  // success and the failure checks.
  int ok = -1;
  void* record = nullptr;
  std::string printed;
  size_t pos = 0;
  // Shared so that copies of an outcome keep the same buffer and arena; both go when the last copy
  // is destroyed or assigned over.
  std::shared_ptr<ReadResources> resources;
};

// Backs every buffer arena with a non-zero capacity, so such a capacity may be at most 256, and a
// later read may overwrite what an earlier one allocated here.
alignas(16) uint8_t g_arena_storage[256];

// Reads `bytes` into `obj` (or, with `obj` null, into the arena: a heap
// arena, or a buffer arena of `arena_capacity` bytes) and returns what was
// printed.
ReadOutcome Read(const RecordRecipe& layout, const Bytes& bytes, void* obj,
                 size_t arena_capacity = kHeap) {
  ReadOutcome outcome;
  outcome.resources = std::make_shared<ReadResources>(bytes);
  MemoryArena* arena = &outcome.resources->arena;
  if (arena_capacity == kHeap) {
    InitHeapArena(arena);
  } else {
    // Capacity 0 comes with null storage, which shows that a read needing no allocation gets by
    // without any arena memory.
    InitBufferArena(arena, arena_capacity == 0 ? nullptr : g_arena_storage, arena_capacity);
  }
  ReadBuffer rb = outcome.resources->buffer.Reader();
  {
    // The capture covers the read alone, and its text is taken before the scope closes, so later
    // test output goes to the real standard error.
    StderrCapture capture;
    outcome.record = ReadRecord(layout, &rb, obj, &outcome.ok, arena);
    outcome.printed = capture.Take();
  }
  // Recorded for failed reads too, since a test may check how far the reader got before it gave
  // up.
  outcome.pos = rb.pos;
  return outcome;
}

struct FailureCase {
  const char* name;
  const RecordRecipe* layout;
  Bytes bytes;
  std::string printed;
  size_t arena_capacity = kHeap;
  // When true, Read gets a null obj, so the allocation of the top-level record can itself be made
  // to fail.
  bool into_arena = false;  // obj null: the record itself is allocated
};

// Expected text of a byte length that saturates at SIZE_MAX. For 0xFFFFFFFF elements of 127 bytes
// it is 545460846465 with a 64-bit size_t and 4294967295 with a 32-bit one.
std::string SizeText(uint64_t v) { return std::to_string(std::min<uint64_t>(v, SIZE_MAX)); }

// Key to the Sample ids in the byte lists: 1 number, 2 gain, 3 color, 4 inner, 5 extra, 6
// num_elements, 7 elements, 8 data with its length in 250, 9 bytes_per_value, 10 values with their
// count in 251, 11 kind, 12 choice, 13 num_codes, 14 codes, 15 last. The first byte of each list
// is the entry count. A nested failure prints the innermost line first and then one for the
// enclosing record.
std::vector<FailureCase> FailureCases() {
  // With codes0, satisfies the two required fields of Sample, so that a case can get past them to
  // the checks on other absent fields. The required check follows declaration order, not ids: an
  // empty Sample reports num_codes (id 13) before gain (id 2).
  const Bytes gain = Join({{2}, F32Bytes(1.0f)});
  const Bytes codes0 = {13, 0, 0};
  // Sizes are chosen to trip one check and pass those before it. In "padding beyond the end" the
  // id of values is at offset 8, its data is aligned to 16 and ends at 19, and five elements of
  // padding need 24 bytes where 23 exist. In "array allocation" three bytes follow the id, enough
  // for the check of 3 elements against the bytes left, so the failure comes from the arena: 6
  // bytes needed, 4 available.
  std::vector<FailureCase> cases = {
      {"integer short", &kSampleRecipe, {1, 1, 0x05, 0x00},
       "read failed &read_target buffer.size 4 length 4 pos 2\n"
       "Failed to read Sample.number at 0x2\n"},
      {"float short", &kSampleRecipe, {1, 2, 0, 0, 0},
       "read failed obj->gain buffer.size 5 length 4 pos 2\n"
       "Failed to read Sample.gain at 0x2\n"},
      {"enumeration short", &kSampleRecipe, {1, 3},
       "read failed &tmp buffer.size 2 length 1 pos 2\n"
       "Failed to read Sample.color at 0x2\n"},
      {"int64 in a union member short", &kSampleRecipe, {2, 11, 1, 12, 1, 2, 1, 2, 3},
       "read failed &read_target buffer.size 9 length 8 pos 6\n"
       "Failed to read Choice1.z at 0x6\n"
       "Failed to read Sample.choice\n"},
      {"field id missing", &kSampleRecipe, {2, 1, 5, 0, 0, 0},
       "read failed &field_id buffer.size 6 length 1 pos 6\n"
       "Missing field id in a Sample 0x6\n"},
      {"unknown id", &kSampleRecipe, {1, 99}, "Unknown field id 99 in Sample\n"},
      {"magic missing", &kHeadedRecipe, {},
       "read failed &magic_number buffer.size 0 length 2 pos 0\n"
       "Failed to read Headed's magic number.\n"},
      {"magic short with count 0", &kHeadedRecipe, {0, 0x73},
       "read failed &magic_number buffer.size 2 length 2 pos 1\n"
       "Failed to read Headed's magic number.\n"},
      {"version missing", &kHeadedRecipe, {2, 0x73, 0x73},
       "read failed &version_number buffer.size 3 length 2 pos 3\n"
       "Failed to read Headed's version number.\n"},
      {"version-only header missing", &kVersionOnlyRecipe, {1},
       "read failed &version_number buffer.size 1 length 2 pos 1\n"
       "Failed to read VersionOnly's version number.\n"},
      {"magic wrong", &kHeadedRecipe, {2, 0x72, 0x73, 6, 0}, "Invalid magic number for Headed.\n"},
      {"version wrong", &kHeadedRecipe, {2, 0x73, 0x73, 5, 0}, "Invalid version number for Headed.\n"},
      {"record allocation", &kHeadedRecipe, {2, 0x73, 0x73, 6, 0},
       "out of memory! size=4 align_size=16 avail=0 need=4\n"
       "Failed to alloc Headed.\n",
       0, true},
      {"optional record allocation", &kSampleRecipe, {1, 5, 0},
       "out of memory! size=8 align_size=16 avail=0 need=8\n"
       "Failed to alloc Inner.\n"
       "Failed to read Sample.extra\n",
       0},
      {"array allocation", &kSampleRecipe, {2, 6, 3, 0, 0, 0, 7, 0, 0, 0},
       "out of memory! size=6 align_size=16 avail=4 need=6\n"
       "Failed to alloc Sample.elements.\n",
       4},
      {"negative array count", &kSampleRecipe, {2, 6, 0xFF, 0xFF, 0xFF, 0xFF, 7, 0},
       "Failed to alloc Sample.elements.\n"},
      {"array element", &kSampleRecipe, {2, 6, 2, 0, 0, 0, 7, 0, 1, 9},
       "Unknown field id 9 in Element\n"
       "Failed to read element 1 of obj.elements.\n"},
      {"inline record", &kSampleRecipe, {1, 4, 1, 9},
       "Unknown field id 9 in Inner\n"
       "Failed to read Sample.inner\n"},
      {"optional record", &kSampleRecipe, {1, 5, 1, 9},
       "Unknown field id 9 in Inner\n"
       "Failed to read Sample.extra\n"},
      {"union member", &kSampleRecipe, {2, 11, 0, 12, 1, 9},
       "Unknown field id 9 in Choice0\n"
       "Failed to read Sample.choice\n"},
      {"peek byte missing", &kSampleRecipe, {1, 5},
       "peek failed &tmp_fields buffer.size 2 length 1 pos 2\n"
       "Failed to read fields of Sample.extra\n"},
      {"blob beyond the end", &kSampleRecipe,
       {2, 250, 4, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3},
       "skip failed obj->data buffer.size 19 length 4 pos 16\n"
       "Could not offset into loaded data for Sample.data\n"},
      {"alignment beyond the end", &kSampleRecipe, {2, 250, 4, 0, 8, 0},
       "skip failed obj->data buffer.size 6 length 4 pos 16\n"
       "Could not offset into loaded data for Sample.data\n"},
      {"padding beyond the end", &kSampleRecipe,
       {3, 9, 1, 251, 3, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 10, 20, 30, 0, 0, 0, 0},
       "Padding on Sample.values is over the end of the source.\n"},
      {"negative element width", &kSampleRecipe, {3, 9, 0xFF, 251, 1, 0, 0, 0, 10},
       "skip failed obj->values buffer.size 9 length " + SizeText(SIZE_MAX) +
           " pos 16\n"
           "Could not offset into loaded data for Sample.values\n"},
      {"byte length above 32 bits", &kSampleRecipe, {3, 9, 127, 251, 0xFF, 0xFF, 0xFF, 0xFF, 10},
       "skip failed obj->values buffer.size 9 length " + SizeText(uint64_t{0xFFFFFFFF} * 127) +
           " pos 16\n"
           "Could not offset into loaded data for Sample.values\n"},
      {"array before its count", &kSampleRecipe, {1, 7},
       "num_elements has not been set yet, and it is a dependency for elements.\n"},
      {"blob before its length", &kSampleRecipe, {1, 8},
       "data_size has not been set yet, and it is a dependency for data.\n"},
      {"blob before its width", &kSampleRecipe, {2, 251, 3, 0, 0, 0, 10},
       "bytes_per_value has not been set yet, and it is a dependency for values.\n"},
      {"union before its type", &kSampleRecipe, {1, 12},
       "kind has not been set yet, and it is a dependency for choice.\n"},
      {"union type without member", &kSampleRecipe, {2, 11, 7, 12, 0},
       "Sample.kind is not a valid type for Sample.choice"},
      {"first required field in declaration order", &kSampleRecipe, {0},
       "num_codes has not been set in Sample.\n"},
      {"second required field", &kSampleRecipe, Join({{1}, codes0}),
       "gain has not been set in Sample.\n"},
      {"absent union with a type without member", &kSampleRecipe, Join({{3}, gain, codes0, {11, 7}}),
       "Sample.kind is not a valid type for Sample.choice"},
      {"absent union whose member cannot default", &kSampleRecipe,
       Join({{3}, gain, codes0, {11, 1}}),
       "y has not been set in Choice1.\n"
       "Failed setting Sample.obj default\n"},
      {"inline default", &kHolderRecipe, {0},
       "must has not been set in Strict.\n"
       "Failed setting Holder.obj default\n"},
      // A count, width or type read again after what it sized or chose.
      {"length re-sent after its blob", &kSampleRecipe,
       {3, 250, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAA, 250, 2, 0},
       "data_size was set again after data was read.\n"},
      {"width re-sent after its blob", &kSampleRecipe,
       {4, 9, 1, 251, 1, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 4},
       "bytes_per_value was set again after values was read.\n"},
      {"count re-sent after its array", &kSampleRecipe, {3, 6, 1, 0, 0, 0, 7, 0, 6, 5, 0, 0, 0},
       "num_elements was set again after elements was read.\n"},
      {"type re-sent after its union", &kSampleRecipe, {3, 11, 0, 12, 0, 11, 0},
       "kind was set again after choice was read.\n"},
      // A count without the data it counts.
      {"blob absent with a length", &kSampleRecipe, Join({{3}, gain, codes0, {250, 4, 0}}),
       "data has not been set, but its count data_size is 4.\n"},
      {"array absent with a count", &kSampleRecipe, Join({{3}, gain, codes0, {6, 2, 0, 0, 0}}),
       "elements has not been set, but its count num_elements is 2.\n"},
      {"array longer than the bytes left", &kSampleRecipe, {2, 6, 100, 0, 0, 0, 7, 0, 0, 0},
       "Sample.elements has 100 elements, more than the 3 bytes left.\n"},
  };
  return cases;
}

TEST(RecordReaderTest, EveryFailurePrintsItsExactLines) {
  for (const FailureCase& c : FailureCases()) {
    // Must be at least as large and as strictly aligned as every struct the table's recipes fill,
    // because the reader sees only a void pointer.
    alignas(16) uint8_t storage[512];
    std::memset(storage, 0xAB, sizeof storage);
    ReadOutcome outcome = Read(*c.layout, c.bytes, c.into_arena ? nullptr : storage, c.arena_capacity);
    EXPECT_EQ(outcome.ok, 0) << c.name;
    EXPECT_EQ(outcome.record, nullptr) << c.name;
    // Compares the whole text, so an extra, missing or reordered line fails; the invalid union
    // type message is expected without a final newline.
    EXPECT_EQ(outcome.printed, c.printed) << c.name;
  }
}

// Reads bytes that must succeed into `obj`.
template <typename T>
ReadOutcome ReadOk(const RecordRecipe& layout, const Bytes& bytes, T* obj) {
  // The fill makes a member that the reader forgets to set show up as 0xAB bytes instead of
  // passing by chance as zero. It also gives padding bytes a known value.
  std::memset(static_cast<void*>(obj), 0xAB, sizeof *obj);
  ReadOutcome outcome = Read(layout, bytes, obj);
  // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be used
  // in a function that returns one.
  EXPECT_EQ(outcome.ok, 1) << outcome.printed;
  EXPECT_EQ(outcome.record, obj);
  EXPECT_EQ(outcome.printed, "");
  return outcome;
}

TEST(RecordReaderTest, ValidRecordReadsEveryKindAndPointsIntoTheBuffer) {
  Bytes bytes = ValidSample().ToBytes();
  AlignedBytes buffer(bytes);
  ReadBuffer rb = buffer.Reader();
  MemoryArena arena;
  InitHeapArena(&arena);
  alignas(16) Sample s;
  int ok = 0;
  ASSERT_EQ(ReadRecordAs(kSampleRecipe, &rb, &s, &ok, &arena), &s);
  ASSERT_EQ(ok, 1);
  // The position equals the input size only if the reader consumed all padding and nested records
  // exactly.
  EXPECT_EQ(rb.pos, bytes.size());
  EXPECT_EQ(s.number, 1234);
  EXPECT_EQ(s.gain, 0.75f);
  EXPECT_EQ(s.color, 200);
  EXPECT_EQ(s.inner.a, -5);
  EXPECT_EQ(s.inner.f, 2.25f);
  ASSERT_NE(s.extra, nullptr);
  EXPECT_EQ(s.extra->a, 9);
  EXPECT_EQ(s.extra->f, 0.5f);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s.extra) % 16, 0u);
  ASSERT_EQ(s.num_elements, 3);
  ASSERT_NE(s.elements, nullptr);
  EXPECT_EQ(s.elements[0].value, 100);
  EXPECT_EQ(s.elements[1].value, -200);
  EXPECT_EQ(s.elements[2].value, -1);
  // Blobs point into the buffer at offsets aligned from its first byte.
  const uint8_t* base = buffer.data();
  ASSERT_EQ(s.data_size, 5);
  EXPECT_EQ((s.data - base) % 16, 0);
  EXPECT_EQ(Bytes(s.data, s.data + 5), Bytes({1, 2, 3, 4, 5}));
  ASSERT_EQ(s.values_size, 3u);
  ASSERT_EQ(s.bytes_per_value, 2);
  const uint8_t* values = static_cast<const uint8_t*>(s.values);
  EXPECT_EQ((values - base) % 16, 0);
  EXPECT_EQ(Bytes(values, values + 6), Bytes({10, 0, 20, 0, 30, 0}));
  // After three int16 values come five more of padding, then the type field.
  EXPECT_EQ(values[16], 11);
  EXPECT_EQ(s.kind, 1);
  EXPECT_EQ(s.choice.one.y, 77);
  // A value above 32 bits, so a read that kept only the low four bytes would give 0.
  EXPECT_EQ(s.choice.one.z, int64_t{1} << 40);
  ASSERT_EQ(s.num_codes, 2);
  EXPECT_EQ((reinterpret_cast<const uint8_t*>(s.codes) - base) % 2, 0);
  EXPECT_EQ(s.codes[0], -3);
  EXPECT_EQ(s.codes[1], 4);
  EXPECT_EQ(s.last, 99);
  // Comes last because s.extra and s.elements live in the arena.
  FreeArena(&arena);
}

TEST(RecordReaderTest, TrailingBytesAreIgnored) {
  Bytes bytes = ValidSample().ToBytes();
  Bytes longer = bytes;
  longer.insert(longer.end(), {0xEE, 0xEE, 0xEE});
  Sample a, b;
  ReadOk(kSampleRecipe, bytes, &a);
  ReadOutcome outcome = ReadOk(kSampleRecipe, longer, &b);
  // The count byte, not the end of the buffer, ends a record, so reading stops before the three
  // 0xEE bytes.
  EXPECT_EQ(outcome.pos, bytes.size());
  EXPECT_EQ(b.last, 99);
}

// The nested Sample begins at offset 5: one count byte, three bytes for the int16 entry and one
// for the id of the inline record. Alignment counted from the Sample would put its blobs at 5 plus
// a multiple of 16, and the modulo checks would fail.
TEST(RecordReaderTest, BlobAlignmentCountsFromTheBufferNotTheRecord) {
  Record outer;
  outer.I16(1, 7).Inline(2, ValidSample());
  Bytes bytes = outer.ToBytes();
  AlignedBytes buffer(bytes);
  ReadBuffer rb = buffer.Reader();
  MemoryArena arena;
  InitHeapArena(&arena);
  Outer o;
  int ok = 0;
  ReadRecord(kOuterRecipe, &rb, &o, &ok, &arena);
  ASSERT_EQ(ok, 1);
  EXPECT_EQ(o.lead, 7);
  EXPECT_EQ(buffer.data()[5], ValidSample().EntryCount());  // the Sample starts at offset 5
  EXPECT_EQ((o.sample.data - buffer.data()) % 16, 0);
  EXPECT_EQ(o.sample.data[0], 1);
  EXPECT_EQ((static_cast<const uint8_t*>(o.sample.values) - buffer.data()) % 16, 0);
  EXPECT_EQ(o.sample.last, 99);
  FreeArena(&arena);
}

TEST(RecordReaderTest, ScalarsOfEveryWidthAndSign) {
  Record r;
  // Values at or near the ends of their ranges expose a wrong width or sign: read as unsigned, the
  // int8 -1 would become 255.
  r.I8(1, -1).U8(2, 255).I16(3, -2).U16(4, 65535).I32(5, INT32_MIN).U32(6, 0xFFFFFFFFu);
  r.I64(7, INT64_MIN + 1).U64(8, UINT64_MAX).F32(9, 1.5f).I8(10, -2);
  Widths w;
  ReadOk(kWidthsRecipe, r.ToBytes(), &w);
  EXPECT_EQ(w.i8, -1);
  EXPECT_EQ(w.u8, 255);
  EXPECT_EQ(w.i16, -2);
  EXPECT_EQ(w.u16, 65535);
  EXPECT_EQ(w.i32, INT32_MIN);
  EXPECT_EQ(w.u32, 0xFFFFFFFFu);
  EXPECT_EQ(w.i64, INT64_MIN + 1);
  EXPECT_EQ(w.u64, UINT64_MAX);
  EXPECT_EQ(w.f32, 1.5f);
  EXPECT_EQ(w.tone, Tone::kLow);  // an int8 enumeration widened into an int32 enum
}

TEST(RecordReaderTest, EmptyBufferAndCountZeroGiveEveryDefault) {
  // A buffer without even a count byte reads like a count of 0, ending at position 0 instead of 1.
  // This holds for a recipe with no header; a headed one fails on its missing magic number.
  for (const Bytes& bytes : {Bytes{}, Bytes{0}}) {
    Widths w;
    ReadOutcome outcome = ReadOk(kWidthsRecipe, bytes, &w);
    EXPECT_EQ(outcome.pos, bytes.size());
    EXPECT_EQ(w.i8, -8);
    EXPECT_EQ(w.u8, 8);
    EXPECT_EQ(w.i16, -16);
    EXPECT_EQ(w.u16, 16);
    EXPECT_EQ(w.i32, -32);
    EXPECT_EQ(w.u32, 32u);
    EXPECT_EQ(w.i64, -64);
    EXPECT_EQ(w.u64, 64u);
    EXPECT_EQ(w.f32, -1.25f);
    EXPECT_EQ(w.tone, Tone::kHigh);
  }
}

TEST(RecordReaderTest, DefaultsOfEveryKind) {
  Record r;
  // Sends just the two required fields. With num_codes 0, codes may be absent; a non-zero count
  // would fail the read.
  r.F32(2, 3.0f).I16(13, 0);
  Sample s;
  ReadOk(kSampleRecipe, r.ToBytes(), &s);
  EXPECT_EQ(s.number, 42);
  EXPECT_EQ(s.color, 1);
  EXPECT_EQ(s.inner.a, 7);  // an inline record read from an empty buffer
  EXPECT_EQ(s.inner.f, 0.5f);
  EXPECT_EQ(s.extra, nullptr);
  EXPECT_EQ(s.num_elements, 0);
  EXPECT_EQ(s.elements, nullptr);
  EXPECT_EQ(s.data_size, 0);
  EXPECT_EQ(s.data, nullptr);
  EXPECT_EQ(s.bytes_per_value, 1);
  EXPECT_EQ(s.values, nullptr);
  EXPECT_EQ(s.kind, 0);
  EXPECT_EQ(s.choice.zero.x, 0);
  // The union's storage beyond the chosen member is zeroed.
  const uint8_t* choice = reinterpret_cast<const uint8_t*>(&s.choice);
  // ReadOk filled these bytes with 0xAB, so zeros here were written by the reader.
  for (size_t i = 0; i < sizeof s.choice; ++i) EXPECT_EQ(choice[i], 0) << i;
  EXPECT_EQ(s.codes, nullptr);
  EXPECT_EQ(s.last, 0);
}

TEST(RecordReaderTest, AbsentUnionTakesTheDefaultsOfTheMemberItsTypeSelects) {
  Record r;
  r.F32(2, 3.0f).I16(13, 0).U8(11, 1);
  Record choice;
  choice.I16(1, 5);
  Sample present;
  // The union entry is sent with y alone, so z takes its default of -9 from Choice1. The type in
  // field 11 has to come before field 12, and Record(r) extends a copy of r.
  ReadOk(kSampleRecipe, Record(r).Union(12, choice).ToBytes(), &present);
  EXPECT_EQ(present.choice.one.y, 5);
  EXPECT_EQ(present.choice.one.z, -9);
}

TEST(RecordReaderTest, ReversedOrderReadsTheSame) {
  Record forward;
  Record reversed;
  forward.I8(1, 3).U8(2, 4).I16(3, 5).U16(4, 6).I32(5, 7).U32(6, 8).I64(7, 9).U64(8, 10);
  forward.F32(9, 11.0f).I8(10, 3);
  reversed.I8(10, 3).F32(9, 11.0f).U64(8, 10).I64(7, 9).U32(6, 8).I32(5, 7).U16(4, 6);
  reversed.I16(3, 5).U8(2, 4).I8(1, 3);
  Widths a, b;
  ReadOk(kWidthsRecipe, forward.ToBytes(), &a);
  ReadOk(kWidthsRecipe, reversed.ToBytes(), &b);
  // Comparing raw bytes includes any struct padding, which matches because ReadOk gave both
  // objects the same fill.
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

// Free order holds for independent fields only. Here codes (14) arrives before num_codes (13), so
// the reader cannot tell its size and stops at the second entry.
TEST(RecordReaderTest, ReversedRecordWithABlobFailsOnTheDependency) {
  Record reversed;
  reversed.I32(15, 1).Int16Array(14, {1}).I16(13, 1).F32(2, 1.0f);
  Sample s;
  ReadOutcome outcome = Read(kSampleRecipe, reversed.ToBytes(), &s);
  EXPECT_EQ(outcome.ok, 0);
  EXPECT_EQ(outcome.printed, "num_codes has not been set yet, and it is a dependency for codes.\n");
}

TEST(RecordReaderTest, FieldSentTwiceTakesItsLastValue) {
  Record r;
  // The second length, 2, sizes the blob. It starts at offset 32 of a 34-byte buffer, so the first
  // length, 9, would run past the end.
  r.F32(2, 1.0f).I16(13, 0).I32(1, 5).I32(1, 6).U16(250, 9).U16(250, 2).Blob(8, {7, 8}, 16);
  Sample s;
  ReadOutcome outcome = ReadOk(kSampleRecipe, r.ToBytes(), &s);
  EXPECT_EQ(s.number, 6);
  ASSERT_EQ(s.data_size, 2);
  EXPECT_EQ(s.data[1], 8);
}

// The id of data is at offset 12 and the next id at 13. Were the position aligned to 16 for an
// empty blob, it would land inside the value of last and the read would go wrong.
TEST(RecordReaderTest, ZeroLengthLeavesNullAndDoesNotAlign) {
  // count, gain, num_codes, data_size 0, the id of data, then last.
  Bytes bytes = Join({{5}, {2}, F32Bytes(1.0f), {13, 0, 0}, {250, 0, 0}, {8}, {15, 1, 0, 0, 0}});
  Sample s;
  ReadOutcome outcome = ReadOk(kSampleRecipe, bytes, &s);
  EXPECT_EQ(s.data, nullptr);
  EXPECT_EQ(s.last, 1);  // its id follows the id of data at once
  EXPECT_EQ(outcome.pos, bytes.size());
}

TEST(RecordReaderTest, BlobEndingAtTheLastByte) {
  Record r;
  r.F32(2, 1.0f).I16(13, 0).U16(250, 4).Blob(8, {1, 2, 3, 4}, 16);
  Bytes bytes = r.ToBytes();
  // Count 1, gain 5, num_codes 3, data_size 3 and the blob's id 1 make 13; alignment moves to 16,
  // and four bytes of data end at 20.
  ASSERT_EQ(bytes.size(), 20u);
  Sample s;
  ReadOutcome outcome = ReadOk(kSampleRecipe, bytes, &s);
  EXPECT_EQ(outcome.pos, 20u);
  EXPECT_EQ(s.data[3], 4);
  // One byte less must fail. Assigning the outcome frees the first buffer, so s.data has to be
  // followed before this line.
  outcome = Read(kSampleRecipe, osvi_testing::Prefix(bytes, 19), &s);
  EXPECT_EQ(outcome.ok, 0);
  EXPECT_EQ(outcome.printed,
            "skip failed obj->data buffer.size 19 length 4 pos 16\n"
            "Could not offset into loaded data for Sample.data\n");
}

TEST(RecordReaderTest, PaddingIsSkippedNotRead) {
  Record r;
  r.F32(2, 1.0f).I16(13, 0).I8(9, 1).U32(251, 12);
  // The id ends at offset 17, the values start at 32 and end at 44, and padding to 16 elements
  // ends at 48, where the id of last stands.
  r.PaddedBlob(10, Bytes(12, 5), 16, 1).I32(15, 3);
  Bytes bytes = r.ToBytes();
  // 12 int8 values from offset 32 take 16 bytes; the padding is not read.
  ASSERT_EQ(bytes.size(), 53u);
  ASSERT_EQ(bytes[48], 15);
  // Changes the last padding byte to a non-zero value, which the reader must accept.
  bytes[47] = 0x77;
  Sample s;
  ReadOutcome outcome = ReadOk(kSampleRecipe, bytes, &s);
  EXPECT_EQ(outcome.pos, bytes.size());
  EXPECT_NE(s.values, nullptr);
  EXPECT_EQ(s.last, 3);
}

TEST(RecordReaderTest, AbsentOptionalRecordContinuesAtTheNextByte) {
  Record r;
  // The absent marker takes one byte that the reader must consume; left in place, 0xFF would be
  // read as field id 255.
  r.F32(2, 1.0f).I16(13, 0).Absent(5).I32(15, 8);
  Sample s;
  ReadOk(kSampleRecipe, r.ToBytes(), &s);
  EXPECT_EQ(s.extra, nullptr);
  EXPECT_EQ(s.last, 8);
}

TEST(RecordReaderTest, InlineRecordAtTheVeryEndTakesItsDefaults) {
  Record r;
  // Writes the id with no value after it, so the nested record sees an exhausted buffer and
  // defaults. An optional record in the same place fails, because its first byte must be peeked to
  // tell whether it is present.
  r.F32(2, 1.0f).I16(13, 0).RawField(4, {});
  Sample s;
  ReadOk(kSampleRecipe, r.ToBytes(), &s);
  EXPECT_EQ(s.inner.a, 7);
  EXPECT_EQ(s.inner.f, 0.5f);
}

TEST(RecordReaderTest, RecordAllocatedFromTheArena) {
  Bytes bytes = Record().Header(0x7373).Header(6).I32(1, 17).ToBytes();
  AlignedBytes buffer(bytes);
  ReadBuffer rb = buffer.Reader();
  MemoryArena arena;
  InitHeapArena(&arena);
  int ok = 0;
  // T is spelled out because it cannot be deduced from nullptr.
  Headed* h = ReadRecordAs<Headed>(kHeadedRecipe, &rb, nullptr, &ok, &arena);
  ASSERT_EQ(ok, 1);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 16, 0u);
  EXPECT_EQ(h->v, 17);
  EXPECT_EQ(arena.block_count, 1);
  FreeArena(&arena);
}

// An absent optional record takes no arena space, and codes points into the buffer, so a capacity
// of 0 is enough. A present optional record would fail here, as in the "optional record
// allocation" case.
TEST(RecordReaderTest, BufferArenaOfCapacityZeroServesRecordsWithoutAllocation) {
  Record r;
  r.F32(2, 1.0f).I16(13, 2).Int16Array(14, {5, 6}).Absent(5);
  Sample s;
  ReadOutcome outcome = Read(kSampleRecipe, r.ToBytes(), &s, 0);
  EXPECT_EQ(outcome.ok, 1) << outcome.printed;
  EXPECT_EQ(s.codes[1], 6);
}

TEST(RecordReaderTest, CountBelowTheHeaderCountReadsUntilTheBufferEnds) {
  // The two header values alone exceed the forced count of 1. The entry after them is still read,
  // and the failure comes only when the bytes run out.
  Bytes bytes = Record().Header(0x7373).Header(6).I32(1, 3).Count(1).ToBytes();
  Headed h;
  ReadOutcome outcome = Read(kHeadedRecipe, bytes, &h);
  EXPECT_EQ(outcome.ok, 0);
  EXPECT_EQ(outcome.pos, bytes.size());
  // A failed read returns null but leaves in obj the fields it had already stored.
  EXPECT_EQ(h.v, 3);
}

TEST(RecordReaderTest, CountSentAgainBeforeItsBlobIsFine) {
  Record r;
  // A count may change until the data it sizes is read; after that the same repeat fails, as in
  // the "re-sent" cases. The last count, 1, applies, while 5 would need ten bytes of codes where
  // two are written.
  r.F32(2, 1.0f).I16(13, 5).I16(13, 1).Int16Array(14, {9});
  Sample s;
  ReadOutcome outcome = ReadOk(kSampleRecipe, r.ToBytes(), &s);
  EXPECT_EQ(s.num_codes, 1);
  EXPECT_EQ(s.codes[0], 9);
}

}  // namespace
}  // namespace osvi
