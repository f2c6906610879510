// Small record types used only by the reader, writer and sweep tests. They
// cover every kind of field: scalars of each width, an enumeration, inline,
// optional and union sub-records, a record array, plain, int16, padded and
// width-from-field blobs.
#ifndef OSVI_DATA_TESTING_RECORD_TEST_TYPES_H_
#define OSVI_DATA_TESTING_RECORD_TEST_TYPES_H_

#include <cstddef>
#include <cstdint>

#include "speech/osvi/data/record_reader.h"
#include "speech/osvi/data/testing/record_writer.h"

namespace osvi {
namespace record_test {

struct Inner {
  int32_t a;  // 1
  float f;    // 2
};
constexpr FieldRecipe kInnerFields[] = {
    OSVI_SCALAR(Inner, 1, a).Default(7),
    OSVI_SCALAR(Inner, 2, f).Default(0.5f),
};
constexpr RecordRecipe kInnerRecipe = OSVI_RECORD(Inner, kInnerFields);

struct Element {
  int16_t value;  // 1
};
constexpr FieldRecipe kElementFields[] = {OSVI_SCALAR(Element, 1, value).Default(-1)};
constexpr RecordRecipe kElementRecipe = OSVI_RECORD(Element, kElementFields);

struct Strict {
  int32_t must;  // 1, required
};
constexpr FieldRecipe kStrictFields[] = {OSVI_SCALAR(Strict, 1, must).Required()};
constexpr RecordRecipe kStrictRecipe = OSVI_RECORD(Strict, kStrictFields);

struct Choice0 {
  int32_t x;  // 1
};
constexpr FieldRecipe kChoice0Fields[] = {OSVI_SCALAR(Choice0, 1, x).Default(0)};
constexpr RecordRecipe kChoice0Recipe = OSVI_RECORD(Choice0, kChoice0Fields);

struct Choice1 {
  int16_t y;  // 1, required
  int64_t z;  // 2
};
constexpr FieldRecipe kChoice1Fields[] = {
    OSVI_SCALAR(Choice1, 1, y).Required(),
    OSVI_SCALAR(Choice1, 2, z).Default(-9),
};
constexpr RecordRecipe kChoice1Recipe = OSVI_RECORD(Choice1, kChoice1Fields);

union ChoiceUnion {
  Choice0 zero;
  Choice1 one;
};
constexpr UnionMember kChoiceMembers[] = {{0, &kChoice0Recipe}, {1, &kChoice1Recipe}};

struct Sample {
  int32_t number;          // 1
  float gain;              // 2, required
  int32_t color;           // 3, uint8 enumeration
  Inner inner;             // 4, inline
  Inner* extra;            // 5, optional
  int32_t num_elements;    // 6
  Element* elements;       // 7, num_elements records
  uint16_t data_size;      // 250
  const uint8_t* data;     // 8, data_size bytes aligned 16
  int8_t bytes_per_value;  // 9
  uint32_t values_size;    // 251
  const void* values;      // 10, values_size x bytes_per_value, aligned 16, padded
  uint8_t kind;            // 11
  ChoiceUnion choice;      // 12, chosen by kind
  int16_t num_codes;       // 13, required
  const int16_t* codes;    // 14, num_codes int16 aligned 2
  int32_t last;            // 15
};
// Declared with num_codes before gain, so that required fields are checked
// in declaration order rather than id order.
constexpr FieldRecipe kSampleFields[] = {
    OSVI_SCALAR(Sample, 1, number).Default(42),
    OSVI_SCALAR(Sample, 13, num_codes).Required(),
    OSVI_SCALAR(Sample, 2, gain).Required(),
    OSVI_ENUM(Sample, 3, color, ScalarType::kUint8).Default(1),
    OSVI_INLINE(Sample, 4, inner, kInnerRecipe),
    OSVI_OPTIONAL(Sample, 5, extra, kInnerRecipe),
    OSVI_SCALAR(Sample, 6, num_elements).Default(0),
    OSVI_RECORD_ARRAY(Sample, 7, elements, 6, kElementRecipe),
    OSVI_SCALAR(Sample, 250, data_size).Default(0),
    OSVI_BLOB(Sample, 8, data, 250).Align(16),
    OSVI_SCALAR(Sample, 9, bytes_per_value).Default(1),
    OSVI_SCALAR(Sample, 251, values_size).Default(0),
    OSVI_BLOB(Sample, 10, values, 251).WidthFrom(9).Align(16).Padded(),
    OSVI_SCALAR(Sample, 11, kind).Default(0),
    OSVI_UNION(Sample, 12, choice, 11, kChoiceMembers),
    OSVI_BLOB(Sample, 14, codes, 13).Align(2),
    OSVI_SCALAR(Sample, 15, last).Default(0),
};
constexpr RecordRecipe kSampleRecipe = OSVI_RECORD(Sample, kSampleFields);

enum class Tone : int32_t { kLow = -2, kHigh = 3 };

struct Widths {
  int8_t i8;
  uint8_t u8;
  int16_t i16;
  uint16_t u16;
  int32_t i32;
  uint32_t u32;
  int64_t i64;
  uint64_t u64;
  float f32;
  Tone tone;
};
constexpr FieldRecipe kWidthsFields[] = {
    OSVI_SCALAR(Widths, 1, i8).Default(-8),
    OSVI_SCALAR(Widths, 2, u8).Default(8),
    OSVI_SCALAR(Widths, 3, i16).Default(-16),
    OSVI_SCALAR(Widths, 4, u16).Default(16),
    OSVI_SCALAR(Widths, 5, i32).Default(-32),
    OSVI_SCALAR(Widths, 6, u32).Default(32u),
    OSVI_SCALAR(Widths, 7, i64).Default(int64_t{-64}),
    OSVI_SCALAR(Widths, 8, u64).Default(uint64_t{64}),
    OSVI_SCALAR(Widths, 9, f32).Default(-1.25f),
    OSVI_ENUM(Widths, 10, tone, ScalarType::kInt8).Default(Tone::kHigh),
};
constexpr RecordRecipe kWidthsRecipe = OSVI_RECORD(Widths, kWidthsFields);

struct Headed {
  int32_t v;  // 1
};
constexpr FieldRecipe kHeadedFields[] = {OSVI_SCALAR(Headed, 1, v).Default(0)};
constexpr RecordRecipe kHeadedRecipe = OSVI_RECORD(Headed, kHeadedFields).Magic(0x7373).Version(6);

struct VersionOnly {
  int32_t v;  // 1
};
constexpr FieldRecipe kVersionOnlyFields[] = {OSVI_SCALAR(VersionOnly, 1, v).Default(0)};
constexpr RecordRecipe kVersionOnlyRecipe = OSVI_RECORD(VersionOnly, kVersionOnlyFields).Version(0);

struct Holder {
  Strict strict;  // 1, inline, not required: its default cannot be made
};
constexpr FieldRecipe kHolderFields[] = {OSVI_INLINE(Holder, 1, strict, kStrictRecipe)};
constexpr RecordRecipe kHolderRecipe = OSVI_RECORD(Holder, kHolderFields);

// A Sample placed behind a two-byte field, so that it starts at offset 5.
struct Outer {
  int16_t lead;   // 1
  Sample sample;  // 2, inline
};
constexpr FieldRecipe kOuterFields[] = {
    OSVI_SCALAR(Outer, 1, lead).Default(0),
    OSVI_INLINE(Outer, 2, sample, kSampleRecipe),
};
constexpr RecordRecipe kOuterRecipe = OSVI_RECORD(Outer, kOuterFields);

// A valid Sample using every field, ending with a scalar so that every
// strict prefix of it is incomplete.
inline osvi_testing::Record ValidSample() {
  using osvi_testing::Record;
  Record inner;
  inner.I32(1, -5).F32(2, 2.25f);
  Record extra;
  extra.I32(1, 9);
  Record e0;
  e0.I16(1, 100);
  Record e1;
  e1.I16(1, -200);
  Record e2;  // no fields: every default
  Record choice;
  choice.I16(1, 77).I64(2, int64_t{1} << 40);
  Record r;
  r.I32(1, 1234)
      .F32(2, 0.75f)
      .U8(3, 200)
      .Inline(4, inner)
      .Optional(5, extra)
      .I32(6, 3)
      .Array(7, {e0, e1, e2})
      .U16(250, 5)
      .Blob(8, {1, 2, 3, 4, 5}, 16)
      .I8(9, 2)
      .U32(251, 3)
      .PaddedBlob(10, {10, 0, 20, 0, 30, 0}, 16, 2)
      .U8(11, 1)
      .Union(12, choice)
      .I16(13, 2)
      .Int16Array(14, {-3, 4})
      .I32(15, 99);
  return r;
}

}  // namespace record_test
}  // namespace osvi

#endif  // OSVI_DATA_TESTING_RECORD_TEST_TYPES_H_
