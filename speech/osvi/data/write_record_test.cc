/*
 * Checks WriteRecord against bytes from the independent Record builder and by reading its output
 * back. SpeakerModel covers scalars, an enumeration and a padded blob, and is also written into
 * buffers of every length too short for it. Tree covers the record array, union, optional and
 * inline kinds. The cases go through the Write helper, which limits the capacity, captures
 * standard error and watches for a write past the end. Messages are compared in full, so changing
 * their wording or order breaks these tests.
 */
#include "speech/osvi/data/write_record.h"

#include <cstring>
#include <string>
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
using osvi_testing::StderrCapture;

// Shaped like a serialised speaker model: version 0, ids in declaration
// order, a padded int8 array aligned 8.
struct SpeakerModel {
  // Eight bytes in the struct and in the output, where it starts at offset 4, unaligned.
  int64_t verifier_id;
  int16_t magnitude;
  int32_t train_count;
  // Number of activations without padding: 5 here still gives 8 bytes in the output.
  int32_t activations_size;
  // Not owned. It refers to the caller's vector when built by MakeModel and to the input buffer
  // after a read.
  const int8_t* activations;
  // An int32 in memory but one byte in the output, so values outside 0 to 255 cannot be written.
  int32_t dvector_type;
};
constexpr FieldRecipe kSpeakerModelFields[] = {
    OSVI_SCALAR(SpeakerModel, 1, verifier_id).Required(),
    OSVI_SCALAR(SpeakerModel, 2, magnitude).Required(),
    OSVI_SCALAR(SpeakerModel, 3, train_count).Required(),
    OSVI_SCALAR(SpeakerModel, 4, activations_size).Required(),
    OSVI_BLOB(SpeakerModel, 5, activations, 4).Align(8).Padded().Required(),
    OSVI_ENUM(SpeakerModel, 6, dvector_type, ScalarType::kUint8).Default(0),
};
constexpr RecordRecipe kSpeakerModelRecipe = OSVI_RECORD(SpeakerModel, kSpeakerModelFields).Version(0);

// The model points into `activations`, so a non-empty vector must outlive it; an empty one gives a
// null pointer and may be a temporary. The id has eight different bytes, which makes a wrong byte
// order visible.
SpeakerModel MakeModel(const std::vector<int8_t>& activations) {
  return SpeakerModel{int64_t{0x0102030405060708}, -300, 12, static_cast<int32_t>(activations.size()),
                      activations.empty() ? nullptr : activations.data(), 2};
}

// Runs WriteRecord with exactly `capacity` bytes to use and returns those written, also after a
// failure. The extra byte keeps its 0xCD unless the writer goes past its limit.
Bytes Write(const RecordRecipe& layout, const void* obj, size_t capacity, int* ok, std::string* printed) {
  Bytes out(capacity + 1, 0xCD);  // one guard byte beyond the capacity
  WriteBuffer wb = {out.data(), capacity, 0};
  StderrCapture capture;
  *ok = WriteRecord(layout, obj, &wb);
  *printed = capture.Take();
  EXPECT_EQ(out[capacity], 0xCD);
  out.resize(wb.used);
  return out;
}

TEST(WriteRecordTest, SpeakerModelBytesMatchTheTestBuilder) {
  // These lengths cover an empty blob, one byte, a partial group, exactly one and two groups, and
  // one element over a group.
  for (size_t n : {0u, 1u, 5u, 8u, 9u, 16u}) {
    std::vector<int8_t> activations(n);
    // The cast keeps the low byte, so the values run from -100 upwards and wrap: i = 7 gives 159,
    // stored as -97.
    for (size_t i = 0; i < n; ++i) activations[i] = static_cast<int8_t>(i * 37 - 100);
    SpeakerModel model = MakeModel(activations);
    int ok = 0;
    std::string printed;
    Bytes bytes = Write(kSpeakerModelRecipe, &model, 256, &ok, &printed);
    ASSERT_EQ(ok, 1) << printed;
    // The blob's id is at offset 25. With no data, id and value of field 6 follow at once and end
    // at 28. Otherwise the data starts at 32 and is rounded up to 8, with 2 more bytes behind it:
    // n = 5 gives 34 + 8 = 42, n = 9 gives 50.
    size_t expected_size = n == 0 ? 28 : 34 + (n + 7) / 8 * 8;
    EXPECT_EQ(bytes.size(), expected_size) << n;
    // Six fields and the version.
    EXPECT_EQ(bytes[0], 7);
    Record expected;
    expected.Header(0).I64(1, model.verifier_id).I16(2, -300).I32(3, 12).I32(4, static_cast<int32_t>(n));
    expected.PaddedInt8Array(5, activations, 8).U8(6, 2);
    EXPECT_EQ(bytes, expected.ToBytes()) << n;
    if (n > 0) {
      EXPECT_EQ(bytes[32], static_cast<uint8_t>(activations[0]));
    }
  }
}

TEST(WriteRecordTest, WrittenModelReadsBack) {
  std::vector<int8_t> activations = {1, -2, 3, -4, 5};
  SpeakerModel model = MakeModel(activations);
  int ok = 0;
  std::string printed;
  Bytes bytes = Write(kSpeakerModelRecipe, &model, 64, &ok, &printed);
  ASSERT_EQ(ok, 1);
  AlignedBytes buffer(bytes);
  ReadBuffer rb = buffer.Reader();
  MemoryArena none;
  // No memory is needed: the activations are used where they lie in the input.
  InitBufferArena(&none, nullptr, 0);
  SpeakerModel back;
  ReadRecord(kSpeakerModelRecipe, &rb, &back, &ok, &none);
  ASSERT_EQ(ok, 1);
  EXPECT_EQ(back.verifier_id, model.verifier_id);
  EXPECT_EQ(back.magnitude, -300);
  EXPECT_EQ(back.train_count, 12);
  EXPECT_EQ(back.activations_size, 5);
  // Same address, not just same contents: the reader hands out a pointer into the buffer, past the
  // six-byte gap.
  EXPECT_EQ(back.activations, reinterpret_cast<const int8_t*>(buffer.data() + 32));
  EXPECT_EQ(std::memcmp(back.activations, activations.data(), 5), 0);
  EXPECT_EQ(back.dvector_type, 2);
  // The three padding bytes and the last field were consumed as well.
  EXPECT_EQ(rb.pos, bytes.size());
}

TEST(WriteRecordTest, EveryShortBufferFailsWithItsLine) {
  std::vector<int8_t> activations = {1, 2, 3, 4, 5};
  SpeakerModel model = MakeModel(activations);
  // count 0, version 1-2, ids at 3, 12, 15, 20, 25, 40; the activations at
  // 32-36 after a gap, padding 37-39, 42 bytes in all.
  struct Case {
    // Each capacity stops the writer at a different step. With 30, 26 bytes are used and 4 remain,
    // while the gap of 6 and the 5 activations need 11. With 38, the data ends at 37 and one byte
    // is left for three of padding.
    size_t capacity;
    std::string printed;
  };
  const Case cases[] = {
      {0,
       "out of memory! size=1 alignment=1 avail=0 need=1\n"
       "Failed to write SpeakerModel num_fields.\n"},
      {2,
       "out of memory! size=2 alignment=1 avail=1 need=2\n"
       "Failed to write SpeakerModel's version number.\n"},
      {3,
       "out of memory! size=1 alignment=1 avail=0 need=1\n"
       "Failed to write verifier_id's field id\n"},
      {10,
       "out of memory! size=8 alignment=1 avail=6 need=8\n"
       "Failed to write SpeakerModel.verifier_id\n"},
      {30,
       "out of memory! size=5 alignment=8 avail=4 need=11\n"
       "Failed to write SpeakerModel.activations\n"},
      {38,
       "out of memory! size=3 alignment=1 avail=1 need=3\n"
       "Failed to write padding for SpeakerModel.activations\n"},
      {41,
       "out of memory! size=1 alignment=1 avail=0 need=1\n"
       "Failed to write SpeakerModel.dvector_type\n"},
  };
  for (const Case& c : cases) {
    int ok = 1;
    std::string printed;
    Write(kSpeakerModelRecipe, &model, c.capacity, &ok, &printed);
    EXPECT_EQ(ok, 0) << c.capacity;
    EXPECT_EQ(printed, c.printed) << c.capacity;
  }
  // Sweeps every length, so that no short buffer is reported as success, including those that end
  // between the steps listed above.
  for (size_t capacity = 0; capacity <= 42; ++capacity) {
    int ok = 0;
    std::string printed;
    Bytes bytes = Write(kSpeakerModelRecipe, &model, capacity, &ok, &printed);
    EXPECT_EQ(ok, capacity == 42 ? 1 : 0) << capacity;
    EXPECT_LE(bytes.size(), capacity);
  }
}

TEST(WriteRecordTest, EnumerationThatDoesNotFitItsByteFails) {
  // One above and one below the range of a uint8.
  for (int32_t type : {256, -1}) {
    // Without activations the record takes 28 bytes, so the 64 available cannot be the cause of
    // the failure.
    SpeakerModel model = MakeModel({});
    model.dvector_type = type;
    int ok = 1;
    std::string printed;
    Write(kSpeakerModelRecipe, &model, 64, &ok, &printed);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(printed, "Storage type for SpeakerModel.dvector_type is not large enough.");
  }
}

TEST(WriteRecordTest, BlobWithoutDataFails) {
  SpeakerModel model = MakeModel({});
  // A count with a null pointer is refused before anything is reserved, which is why no
  // out-of-memory line is printed.
  model.activations_size = 3;
  int ok = 1;
  std::string printed;
  Write(kSpeakerModelRecipe, &model, 64, &ok, &printed);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(printed, "Failed to write SpeakerModel.activations\n");
}

// Every other kind, with ids in dependency order so that the output reads
// back.
struct Tree {
  // Precedes the array it counts, as `kind` precedes the union it selects; a reader needs both
  // values first.
  int32_t num_leaves;
  record_test::Element* leaves;
  uint8_t kind;
  record_test::ChoiceUnion choice;
  record_test::Inner* extra;
  // Left null to exercise the 0xFF marker, next to `extra`, which is present.
  record_test::Inner* missing;
  record_test::Inner inner;
  float gain;
};
constexpr FieldRecipe kTreeFields[] = {
    OSVI_SCALAR(Tree, 1, num_leaves).Default(0),
    OSVI_RECORD_ARRAY(Tree, 2, leaves, 1, record_test::kElementRecipe),
    OSVI_SCALAR(Tree, 3, kind).Default(0),
    OSVI_UNION(Tree, 4, choice, 3, record_test::kChoiceMembers),
    OSVI_OPTIONAL(Tree, 5, extra, record_test::kInnerRecipe),
    OSVI_OPTIONAL(Tree, 6, missing, record_test::kInnerRecipe),
    OSVI_INLINE(Tree, 7, inner, record_test::kInnerRecipe),
    OSVI_SCALAR(Tree, 8, gain).Default(0.0f),
};
// A magic value and no version, so the output has one header value and a count of 9.
constexpr RecordRecipe kTreeRecipe = OSVI_RECORD(Tree, kTreeFields).Magic(128);

TEST(WriteRecordTest, NestedKindsRoundTrip) {
  Record leaf0, leaf1, choice, extra, inner;
  leaf0.I16(1, 4);
  leaf1.I16(1, -4);
  choice.I16(1, 3).I64(2, -1);
  extra.I32(1, 1).F32(2, 2.0f);
  inner.I32(1, 5).F32(2, 6.0f);
  Record tree;
  // Kind 1 selects Choice1, whose two fields are the ones in `choice`.
  tree.Header(128).I32(1, 2).Array(2, {leaf0, leaf1}).U8(3, 1).Union(4, choice);
  tree.Optional(5, extra).Absent(6).Inline(7, inner).F32(8, 0.25f);
  Bytes bytes = tree.ToBytes();
  AlignedBytes buffer(bytes);
  ReadBuffer rb = buffer.Reader();
  MemoryArena arena;
  // Unlike blobs, the leaves and the optional record are structs that need memory of their own, so
  // this read gets a heap arena.
  InitHeapArena(&arena);
  int ok = 0;
  Tree* read = ReadRecordAs<Tree>(kTreeRecipe, &rb, nullptr, &ok, &arena);
  ASSERT_EQ(ok, 1);
  EXPECT_EQ(read->leaves[1].value, -4);
  EXPECT_EQ(read->missing, nullptr);
  std::string printed;
  Bytes written = Write(kTreeRecipe, read, 256, &ok, &printed);
  ASSERT_EQ(ok, 1) << printed;
  // Equal bytes show that nothing was lost in either direction, since the input came from the
  // builder and not from the writer.
  EXPECT_EQ(written, bytes);
  FreeArena(&arena);
}

TEST(WriteRecordTest, UnionTypeWithoutMemberFails) {
  // Zeroed, so num_leaves is 0 and the null `leaves` is accepted. The writer gets through ids 1 to
  // 3, since `kind` is written as a plain number, and stops at the union, where no member has type
  // 9.
  Tree tree = {};
  tree.kind = 9;
  int ok = 1;
  std::string printed;
  Write(kTreeRecipe, &tree, 256, &ok, &printed);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(printed, "Tree.kind is not a valid type for Tree.choice");
}

}  // namespace
}  // namespace osvi
