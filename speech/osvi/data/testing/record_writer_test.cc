/*
 * Pins down the bytes that the test input builder produces, comparing them with sequences written
 * out by hand. The first cases chain calls on a Record and check its counts, offsets, padding and
 * deliberately malformed output. The model id case joins several parts: it appends an id, reads
 * the file back through ReadRecord and recomputes the checksum with ComputeModelId, so all of them
 * must agree on one layout. The last case checks the aligned copy that such reads go through.
 */
#include "speech/osvi/data/testing/record_writer.h"

#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "speech/osvi/data/model_id.h"
#include "speech/osvi/data/record_reader.h"

namespace osvi_testing {
namespace {

TEST(RecordWriterTest, CountHeaderScalarsBlobsAndAbsentRecords) {
  Record r;
  // Entries keep the order of the calls, so id 6 comes out before id 4. The blob's id is at offset
  // 17, and six zero bytes bring its data to offset 24, the next multiple of 8.
  r.Header(0x2525).Header(0).U8(1, 0xAB).I16(2, -2).F32(3, 1.0f).I8(6, 1);
  r.Blob(4, {1, 2}, 8).Absent(5).U32(7, 0x01020304).I64(8, -2);
  const Bytes expected = {10,   0x25, 0x25, 0, 0,                  // count, magic, version
                          1,    0xAB,                              // uint8
                          2,    0xFE, 0xFF,                        // int16 -2
                          3,    0,    0,    0x80, 0x3F,            // float 1.0
                          6,    1,                                 // int8
                          4,    0,    0,    0,    0,    0,  0, 1, 2,  // blob at offset 24
                          5,    0xFF,                              // absent record
                          7,    4,    3,    2,    1,               // uint32
                          8,    0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(r.ToBytes(), expected);
  // Two header values and eight entries; the absent record counts like any other entry.
  EXPECT_EQ(r.EntryCount(), 10);
}

TEST(RecordWriterTest, AlignmentCountsFromTheStartOfTheWholeOutput) {
  Record inner;
  inner.Blob(1, {9}, 16);
  Record outer;
  outer.I8(1, 0).Inline(2, inner);
  // count, id, value, id, inner count, inner id: the blob goes to offset 16.
  Bytes bytes = outer.ToBytes();
  ASSERT_EQ(bytes.size(), 17u);
  EXPECT_EQ(bytes[16], 9);
  // Placed 7 bytes into some output, the same record pads less.
  Bytes shifted = outer.ToBytesAt(7);
  // The inner id now sits at output offset 12, so three zeros reach offset 16 and the record takes
  // 6 + 3 + 1 bytes.
  ASSERT_EQ(shifted.size(), 10u);
  EXPECT_EQ(shifted[9], 9);
  // Empty blobs write only their id.
  EXPECT_EQ(Record().Blob(3, {}, 16).ToBytes(), Bytes({1, 3}));
}

TEST(RecordWriterTest, PaddingToEightElements) {
  Bytes bytes = Record().PaddedInt32Array(1, {5, 6, 7}, 4).ToBytes();
  // count, id, two bytes of gap, 3 x 4 bytes, then 5 x 4 bytes of zeros.
  ASSERT_EQ(bytes.size(), 4u + 32u);
  EXPECT_EQ(bytes[4], 5);
  EXPECT_EQ(bytes[12], 7);
  for (size_t i = 16; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0) << i;
  // Eight elements already fill a group, which leaves just the count, the id and the data.
  EXPECT_EQ(Record().PaddedInt8Array(1, std::vector<int8_t>(8, 1), 1).ToBytes().size(), 10u);
  EXPECT_EQ(Record().BlobWithPadding(1, {1}, 1, 3).ToBytes(), Bytes({1, 1, 1, 0, 0, 0}));
}

TEST(RecordWriterTest, EscapesForMalformedInput) {
  Record r;
  r.I8(1, 1).I8(1, 2).Raw({0xEE}).RawField(9, {1, 2, 3});
  // The count of 3 covers both entries with id 1 and the RawField, but not the 0xEE placed by Raw.
  EXPECT_EQ(r.ToBytes(), Bytes({3, 1, 1, 1, 2, 0xEE, 9, 1, 2, 3}));
  r.Count(200);
  EXPECT_EQ(r.ToBytes()[0], 200);
  Record element;
  element.I16(1, 3);
  // Array elements carry no ids of their own. The empty Record adds one byte, its count of 0.
  EXPECT_EQ(Record().Array(4, {element, Record()}).ToBytes(), Bytes({1, 4, 1, 1, 3, 0, 0}));
  EXPECT_EQ(Prefix({1, 2, 3}, 2), Bytes({1, 2}));
  // A length past the end gives the whole input.
  EXPECT_EQ(Prefix({1, 2, 3}, 9), Bytes({1, 2, 3}));
  EXPECT_EQ(CorruptByte({1, 2, 3}, 1), Bytes({1, 3, 3}));
  EXPECT_EQ(CorruptByte({1, 2, 3}, 2, 0xFF), Bytes({1, 2, 0xFC}));
}

// The length field has the smaller id because the blob's size must be known before the blob is
// read. After a read, model_id points into the input buffer, which has to outlive it.
struct IdFile {
  int32_t v;
  uint16_t model_id_length;
  const uint8_t* model_id;
};
constexpr osvi::FieldRecipe kIdFileFields[] = {
    OSVI_SCALAR(IdFile, 1, v).Default(0),
    OSVI_SCALAR(IdFile, 254, model_id_length).Default(0),
    OSVI_BLOB(IdFile, 255, model_id, 254).Align(16),
};
constexpr osvi::RecordRecipe kIdFileRecipe = OSVI_RECORD(IdFile, kIdFileFields).Magic(0x2525).Version(0);

TEST(RecordWriterTest, ModelIdIsTheLastFieldAndEndsInTheChecksum) {
  Bytes file = Record().Header(0x2525).Header(0).I32(1, 5).ToBytes();
  AppendModelId(&file, "ep-");
  // Two header values, field 1 and the two appended fields.
  ASSERT_EQ(file[0], 5);
  AlignedBytes buffer(file);
  osvi::ReadBuffer rb = buffer.Reader();
  osvi::MemoryArena none;
  // An arena without memory is enough here, as this record has no sub-records and its blob stays
  // in the input.
  osvi::InitBufferArena(&none, nullptr, 0);
  IdFile f;
  int ok = 0;
  osvi::ReadRecord(kIdFileRecipe, &rb, &f, &ok, &none);
  ASSERT_EQ(ok, 1);
  EXPECT_EQ(rb.pos, file.size());
  ASSERT_EQ(f.model_id_length, 3 + 23);
  EXPECT_EQ(f.model_id + f.model_id_length, buffer.data() + buffer.size());
  EXPECT_EQ(std::string(f.model_id, f.model_id + 3), "ep-");
  uint8_t checksum[osvi::kModelIdChecksumBytes];
  ASSERT_EQ(osvi::ComputeModelId(buffer.data(), buffer.size(), checksum), 1);
  EXPECT_EQ(std::memcmp(checksum, f.model_id + 3, sizeof checksum), 0);
  EXPECT_EQ(f.model_id[f.model_id_length - 1], 0);
  // A changed byte and a refreshed checksum give a valid id again.
  Bytes changed = CorruptByte(file, 10);
  // Offset 10 holds the first appended byte, id 254, after 1 count byte, 4 header bytes and 5
  // bytes of field 1. The checksum covers it, so the stored one no longer matches.
  ASSERT_EQ(osvi::ComputeModelId(changed.data(), changed.size(), checksum), 1);
  EXPECT_NE(std::memcmp(checksum, changed.data() + changed.size() - 23, 23), 0);
  RefreshModelIdChecksum(&changed);
  ASSERT_EQ(osvi::ComputeModelId(changed.data(), changed.size(), checksum), 1);
  EXPECT_EQ(std::memcmp(checksum, changed.data() + changed.size() - 23, 23), 0);
}

TEST(RecordWriterTest, AlignedBytesAreSixteenAlignedAndExact) {
  for (size_t n : {0u, 1u, 13u, 64u}) {
    Bytes bytes(n);
    // Starting at 1 keeps zero out of the data, so bytes left uncopied in zeroed memory would
    // show.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
    AlignedBytes copy(bytes);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(copy.data()) % 16, 0u);
    EXPECT_EQ(copy.size(), n);
    EXPECT_EQ(Bytes(copy.data(), copy.data() + n), bytes);
    osvi::ReadBuffer rb = copy.Reader();
    EXPECT_EQ(rb.data, copy.data());
    EXPECT_EQ(rb.size, n);
    EXPECT_EQ(rb.pos, 0u);
  }
}

}  // namespace
}  // namespace osvi_testing
