/*
 * Appends values to one growing buffer in little-endian order, whatever the host's byte order. A
 * stack of open records tracks where each count byte sits and how many ids it has seen; Id()
 * raises the top entry and End() writes it back. Every Begin() needs its End() before bytes() is
 * used, or the count stays 0.
 */
#include "speech/qel/engines/net/testing/engine_record_writer.h"

#include <cstring>

#include "gtest/gtest.h"

namespace qel_testing {

void EngineRecordWriter::Begin() {
  // Stores an index, not a pointer, because later appends may reallocate the buffer.
  open_.push_back({bytes_.size(), 0});
  bytes_.push_back(0);
}

void EngineRecordWriter::End() {
  ASSERT_FALSE(open_.empty()) << "End() without Begin()";
  // The count has one byte. A failed assertion returns at once, leaving the record open and its
  // count byte 0.
  ASSERT_LE(open_.back().fields, 255);
  bytes_[open_.back().count_at] = static_cast<uint8_t>(open_.back().fields);
  open_.pop_back();
}

void EngineRecordWriter::Count(uint8_t n) { bytes_.push_back(n); }

void EngineRecordWriter::Id(uint8_t id) {
  // Outside any record the id is still written but counted nowhere.
  if (!open_.empty()) ++open_.back().fields;
  bytes_.push_back(id);
}

void EngineRecordWriter::Append(const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + n);
}

void EngineRecordWriter::U8(uint8_t v) { bytes_.push_back(v); }

void EngineRecordWriter::U16(uint16_t v) {
  U8(static_cast<uint8_t>(v));
  U8(static_cast<uint8_t>(v >> 8));
}

void EngineRecordWriter::I16(int16_t v) { U16(static_cast<uint16_t>(v)); }

void EngineRecordWriter::U32(uint32_t v) {
  // Lowest byte first: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) U8(static_cast<uint8_t>(v >> (8 * i)));
}

void EngineRecordWriter::I32(int32_t v) { U32(static_cast<uint32_t>(v)); }

void EngineRecordWriter::F32(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  U32(bits);
}

void EngineRecordWriter::Array(const void* data, size_t bytes) {
  // Returning before the padding keeps an empty array at zero bytes. Otherwise, with 5 bytes
  // written, 11 zeros follow and the data starts at offset 16.
  if (bytes == 0) return;
  while (bytes_.size() % 16 != 0) bytes_.push_back(0);
  Append(data, bytes);
}

void EngineRecordWriter::Raw(const Bytes& bytes) { Append(bytes.data(), bytes.size()); }

void EngineRecordWriter::U8Field(uint8_t id, uint8_t v) {
  Id(id);
  U8(v);
}
void EngineRecordWriter::BoolField(uint8_t id, bool v) {
  Id(id);
  Bool(v);
}
void EngineRecordWriter::U16Field(uint8_t id, uint16_t v) {
  Id(id);
  U16(v);
}
void EngineRecordWriter::I16Field(uint8_t id, int16_t v) {
  Id(id);
  I16(v);
}
void EngineRecordWriter::I32Field(uint8_t id, int32_t v) {
  Id(id);
  I32(v);
}
void EngineRecordWriter::U32Field(uint8_t id, uint32_t v) {
  Id(id);
  U32(v);
}
void EngineRecordWriter::F32Field(uint8_t id, float v) {
  Id(id);
  F32(v);
}

void EngineRecordWriter::FloatArrayField(uint8_t id, const std::vector<float>& values) {
  Id(id);
  Bytes bytes = FloatBytes(values);
  Array(bytes.data(), bytes.size());
}

void EngineRecordWriter::Int16ArrayField(uint8_t id, const std::vector<int16_t>& values) {
  Id(id);
  Bytes bytes;
  for (int16_t v : values) {
    bytes.push_back(static_cast<uint8_t>(v));
    // Negative values keep their two's complement bytes: -2 is stored as FE FF.
    bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
  }
  Array(bytes.data(), bytes.size());
}

void EngineRecordWriter::BytesField(uint8_t id, const Bytes& values) {
  Id(id);
  Array(values.data(), values.size());
}

Bytes FloatBytes(const std::vector<float>& values) {
  Bytes bytes;
  for (float v : values) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  return bytes;
}

}  // namespace qel_testing
