// Builders of test inputs in the speech library's record format.
//
// A Record collects its entries and is turned into bytes only at the end, so
// blob alignment is counted from the first byte of the whole output however
// deeply the record is nested:
//
//   Record layer;
//   layer.U32(254, 12).I8(7, 1).PaddedBlob(1, weights, 16, 1)   // 12 -> 16 bytes
//        .U32(253, 0).I8(8, 4).Blob(2, {});
//   Record net;
//   net.Header(128).I32(1, 1).Array(2, {layer}).I8(3, 1).I8(4, 4).I32(5, 0);
//   std::vector<uint8_t> bytes = net.Bytes();
//
// The count byte is the number of header values plus counted entries unless
// Count() sets it. The escapes (Raw, RawField, Count, BlobWithPadding and the
// byte helpers below) build malformed input: truncation, fields sent twice,
// wrong counts, bad padding, arbitrary bytes.
#ifndef OSVI_DATA_TESTING_RECORD_WRITER_H_
#define OSVI_DATA_TESTING_RECORD_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "speech/osvi/data/read_buffer.h"

namespace osvi_testing {

using Bytes = std::vector<uint8_t>;

class Record {
 public:
  Record();
  ~Record();
  Record(const Record&);
  Record& operator=(const Record&);
  Record(Record&&) noexcept;
  Record& operator=(Record&&) noexcept;

  // An int16 header value (magic or version) written without an id, in the
  // order added, before every entry; counted in the count byte.
  Record& Header(int16_t value);

  // Little-endian scalars after their id byte.
  Record& I8(int id, int8_t v);
  Record& U8(int id, uint8_t v);
  Record& I16(int id, int16_t v);
  Record& U16(int id, uint16_t v);
  Record& I32(int id, int32_t v);
  Record& U32(int id, uint32_t v);
  Record& I64(int id, int64_t v);
  Record& U64(int id, uint64_t v);
  Record& F32(int id, float v);

  // A whole record after the id: inline sub-record, union member, present
  // optional record.
  Record& Inline(int id, const Record& sub);
  Record& Union(int id, const Record& member) { return Inline(id, member); }
  Record& Optional(int id, const Record& sub) { return Inline(id, sub); }
  // An absent optional record: the id, then 0xFF.
  Record& Absent(int id);
  // The elements one after another after the id (the count is a separate
  // field the caller writes).
  Record& Array(int id, const std::vector<Record>& elements);

  // Bytes after zero bytes up to `align`, counted from the start of the whole
  // output. Empty data writes nothing after the id (no alignment either).
  Record& Blob(int id, const Bytes& data, size_t align = 1);
  // As Blob, then zero padding up to a multiple of 8 elements of
  // `elem_width` bytes.
  Record& PaddedBlob(int id, const Bytes& data, size_t align, size_t elem_width);
  // As Blob, then exactly `padding` zero bytes (for wrong padding).
  Record& BlobWithPadding(int id, const Bytes& data, size_t align, size_t padding);
  // Typed arrays as little-endian blobs.
  Record& Int16Array(int id, const std::vector<int16_t>& values, size_t align = 2);
  Record& Int8Array(int id, const std::vector<int8_t>& values, size_t align = 1);
  Record& PaddedInt8Array(int id, const std::vector<int8_t>& values, size_t align);
  Record& PaddedInt32Array(int id, const std::vector<int32_t>& values, size_t align);
  // The bytes of `text` (no zero byte, no alignment).
  Record& Text(int id, const std::string& text);

  // Escapes: an id followed by exactly these bytes, counted as an entry.
  Record& RawField(int id, const Bytes& value);
  // Bytes placed among the entries but not counted.
  Record& Raw(const Bytes& bytes);
  // The count byte as given, whatever the entries.
  Record& Count(int count_byte);

  // Header values plus counted entries.
  int EntryCount() const;

  // The record as the first thing of an output.
  Bytes ToBytes() const;
  // The record's bytes when it is placed `offset` bytes into an output, so
  // that its blobs align to that output's start.
  Bytes ToBytesAt(size_t offset) const;

  struct Entry;

 private:
  void Emit(Bytes* out, size_t base) const;

  std::vector<int16_t> header_;
  std::vector<Entry> entries_;
  int count_override_ = -1;
};

// Appends `model_id_length` (254) and `model_id` (255) to a top-level record
// whose bytes end with its last field: the id is `text` followed by the
// checksum (22 characters and a zero byte) of every byte of the result but
// the last 23. The count byte (the first byte) grows by 2.
void AppendModelId(Bytes* file, const std::string& text = "");

// Recomputes the last 23 bytes of a file that ends in a model id.
void RefreshModelIdChecksum(Bytes* file);

// The first `n` bytes.
Bytes Prefix(const Bytes& bytes, size_t n);

// A copy with the byte at `index` xor `mask`.
Bytes CorruptByte(const Bytes& bytes, size_t index, uint8_t mask = 0x01);

// A 16-byte-aligned heap copy exactly as long as the bytes, so that a read
// past the end is caught by AddressSanitizer.
class AlignedBytes {
 public:
  explicit AlignedBytes(const Bytes& bytes);
  ~AlignedBytes();
  AlignedBytes(const AlignedBytes&) = delete;
  AlignedBytes& operator=(const AlignedBytes&) = delete;

  const uint8_t* data() const { return data_; }
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  // A read cursor at the first byte.
  osvi::ReadBuffer Reader() const { return osvi::ReadBuffer{data_, size_, 0}; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace osvi_testing

#endif  // OSVI_DATA_TESTING_RECORD_WRITER_H_
