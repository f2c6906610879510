// Test support: writes the engine's record format into one buffer.
//
// bytes()[0] is the first byte of the outermost record, so array padding is
// counted from there however deeply a record is nested:
//
//   EngineRecordWriter w;
//   w.Begin();                 // a count byte that End() fills in
//   w.U16Field(4, 2);          // version
//   w.U32Field(252, 0);        // layers_size
//   w.Id(3);                   // layers: no payload for 0 layers
//   w.End();
//
// Count() writes a count byte as given, for records with wrong counts; the
// plain writers (Id, U8 ... Array) write exactly what they are given.
#ifndef SPEECH_QEL_ENGINES_NET_TESTING_ENGINE_RECORD_WRITER_H_
#define SPEECH_QEL_ENGINES_NET_TESTING_ENGINE_RECORD_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel_testing {

using Bytes = std::vector<uint8_t>;

class EngineRecordWriter {
 public:
  // Opens a record: one count byte, filled by End() with the number of ids
  // written into this record (not into records nested in it).
  void Begin();
  void End();
  // A count byte as given; opens nothing.
  void Count(uint8_t n);

  // An id byte; counts toward the innermost open record.
  void Id(uint8_t id);
  void U8(uint8_t v);
  void Bool(bool v) { U8(v ? 1 : 0); }
  void U16(uint16_t v);
  void I16(int16_t v);
  void I32(int32_t v);
  void U32(uint32_t v);
  void F32(float v);
  // A primitive array payload: padding to a multiple of 16 counted from the
  // first byte, then the bytes; nothing at all for 0 bytes.
  void Array(const void* data, size_t bytes);
  // An absent optional record or matrix.
  void Absent() { U8(0); }
  void Raw(const Bytes& bytes);

  // An id followed by its value.
  void U8Field(uint8_t id, uint8_t v);
  void BoolField(uint8_t id, bool v);
  void U16Field(uint8_t id, uint16_t v);
  void I16Field(uint8_t id, int16_t v);
  void I32Field(uint8_t id, int32_t v);
  void U32Field(uint8_t id, uint32_t v);
  void F32Field(uint8_t id, float v);
  void FloatArrayField(uint8_t id, const std::vector<float>& values);
  void Int16ArrayField(uint8_t id, const std::vector<int16_t>& values);
  void BytesField(uint8_t id, const Bytes& values);

  size_t size() const { return bytes_.size(); }
  const Bytes& bytes() const { return bytes_; }

 private:
  struct Open {
    size_t count_at;
    int fields;
  };
  void Append(const void* data, size_t n);

  Bytes bytes_;
  std::vector<Open> open_;
};

// Little-endian bytes of values, for matrix payloads.
Bytes FloatBytes(const std::vector<float>& values);

}  // namespace qel_testing

#endif  // SPEECH_QEL_ENGINES_NET_TESTING_ENGINE_RECORD_WRITER_H_
