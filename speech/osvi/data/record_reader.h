// Table-driven reader of the speech library's record format.
//
// A record is one unsigned count byte N, then (for headed records) int16
// header values without ids, then entries of a one-byte id followed by the
// value, in any order; N counts the header values too. Multi-byte values are
// little-endian and unaligned. Blobs are aligned from the first byte of the
// whole buffer and point into it; nothing is copied, so the buffer must
// outlive the records (and start 16-aligned for 16-byte fields to be aligned
// in memory).
//
// Each record type declares one plain struct, one field table in
// declaration order (the order in which required fields are checked and
// defaults given), one RecordRecipe and a thin Read<Type> wrapper:
//
//   struct HotwordConfig {
//     float threshold;
//     float lower_threshold;
//     int16_t num_targets;
//     const int16_t* target_ids;
//     int32_t phrase_size;
//     const char* phrase;
//   };
//
//   constexpr FieldRecipe kHotwordConfigFields[] = {
//       OSVI_SCALAR(HotwordConfig, 1, threshold).Required(),
//       OSVI_SCALAR(HotwordConfig, 5, lower_threshold).Default(-1.0f),
//       OSVI_SCALAR(HotwordConfig, 2, num_targets).Required(),
//       OSVI_BLOB(HotwordConfig, 3, target_ids, /*count_id=*/2).Align(2).Required(),
//       OSVI_SCALAR(HotwordConfig, 251, phrase_size).Default(0),
//       OSVI_BLOB(HotwordConfig, 4, phrase, /*count_id=*/251),
//   };
//   constexpr RecordRecipe kHotwordConfigRecipe = OSVI_RECORD(HotwordConfig, kHotwordConfigFields);
//
//   HotwordConfig* ReadHotwordConfig(ReadBuffer* buffer, HotwordConfig* obj, int* ok,
//                                    MemoryArena* arena) {
//     return ReadRecordAs(kHotwordConfigRecipe, buffer, obj, ok, arena);
//   }
//
// Other kinds:
//   OSVI_ENUM(S, id, member, ScalarType::kUint8)   file integer of that type, read
//                                                   into a temporary, stored in an
//                                                   int or enum member
//   OSVI_INLINE(S, id, member, kSubRecipe)            record stored inside S
//   OSVI_OPTIONAL(S, id, member, kSubRecipe)          Sub* member; 0xFF means absent
//   OSVI_RECORD_ARRAY(S, id, member, count_id, kSubRecipe)
//                                                   Sub* member, count_id records
//   OSVI_BLOB(S, id, member, count_id)              T* member into the buffer;
//        .Align(16)                                   aligned from the buffer start
//        .Padded()                                    then padding to 8 elements
//        .WidthFrom(width_id)                         element bytes held in a field
//                                                     (bytes_per_weight x weights_size);
//                                                     otherwise sizeof(T), 1 for void
//   OSVI_UNION(S, id, member, type_id, kMembers)    members {type value, &layout},
//                                                   read inline into the member
//   RecordRecipe modifiers: OSVI_RECORD(S, fields).Magic(128).Version(6)
//
// Record tables used by other files are declared `extern const RecordRecipe kXRecipe;` in
// a header and defined `constexpr RecordRecipe kXRecipe = ...;` in the .cc (use
// the struct's unqualified name in OSVI_RECORD: it is the name printed in
// messages).
//
// Beyond the plain rules, a count, width or type field that is read again
// after the field depending on it fails the read, a blob or record array
// whose count is non-zero but that is absent fails the read, and a record
// array with more elements than bytes left is refused before allocating.
#ifndef OSVI_DATA_RECORD_READER_H_
#define OSVI_DATA_RECORD_READER_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/data/read_buffer.h"

namespace osvi {

enum class ScalarType : uint8_t {
  kInt8,
  kUint8,
  kInt16,
  kUint16,
  kInt32,
  kUint32,
  kInt64,
  kUint64,
  kFloat32,
};

enum class FieldKind : uint8_t {
  kScalar,       // integer or float, the member's own type in the file
  kEnum,         // integer of `type` in the file, stored in a member of `storage` type
  kInline,       // a whole record stored inside the parent
  kOptional,     // pointer to a record allocated from the arena; 0xFF = absent
  kRecordArray,  // pointer to `count` records allocated in one piece (alignment 16)
  kBlob,         // pointer into the buffer: count x width bytes at `align`
  kUnion,        // a member record chosen by an earlier type field, stored inline
};

constexpr int kNoField = -1;
constexpr size_t kPaddedElements = 8;

struct RecordRecipe;
struct FieldRecipe;

struct UnionMember {
  int64_t type_value;
  const RecordRecipe* record;
};

struct FieldRecipe {
  int id;  // 0..255
  const char* name;
  FieldKind kind;
  ScalarType type;     // kScalar: file and member type; kEnum: file type
  ScalarType storage;  // kScalar, kEnum: member type
  size_t offset;       // of the member within the struct
  size_t member_size;  // sizeof the member; for pointers, of one element
  bool required;
  int64_t default_int;   // integer and enumeration default
  double default_float;  // float default
  const RecordRecipe* record;  // kInline, kOptional, kRecordArray
  int count_id;              // kRecordArray, kBlob: element count field
  int width_id;              // kBlob: bytes-per-element field, or kNoField
  size_t width;              // kBlob: bytes per element when width_id is kNoField
  size_t align;              // kBlob: alignment counted from the buffer start
  bool padded;               // kBlob: padding to a multiple of 8 elements follows
  int type_id;               // kUnion: selector field
  const UnionMember* members;
  int num_members;

  constexpr FieldRecipe Required() const {
    FieldRecipe f = *this;
    f.required = true;
    return f;
  }
  template <typename T>
  constexpr FieldRecipe Default(T value) const {
    FieldRecipe f = *this;
    if constexpr (std::is_enum<T>::value) {
      f.default_int = static_cast<int64_t>(value);
      f.default_float = static_cast<double>(f.default_int);
    } else if constexpr (std::is_floating_point<T>::value) {
      f.default_float = static_cast<double>(value);
      f.default_int = 0;
    } else {
      static_assert(std::is_integral<T>::value, "defaults are numbers");
      f.default_int = static_cast<int64_t>(value);
      f.default_float = static_cast<double>(value);
    }
    return f;
  }
  constexpr FieldRecipe Align(size_t bytes) const {
    FieldRecipe f = *this;
    f.align = bytes;
    return f;
  }
  constexpr FieldRecipe Padded() const {
    FieldRecipe f = *this;
    f.padded = true;
    return f;
  }
  constexpr FieldRecipe WidthFrom(int field_id) const {
    FieldRecipe f = *this;
    f.width_id = field_id;
    return f;
  }
  constexpr FieldRecipe Width(size_t bytes) const {
    FieldRecipe f = *this;
    f.width = bytes;
    f.width_id = kNoField;
    return f;
  }
};

struct RecordRecipe {
  const char* name;  // as printed in messages
  size_t size;       // sizeof the struct
  bool has_magic;
  int16_t magic;
  bool has_version;
  int16_t version;
  const FieldRecipe* fields;  // in declaration order
  int num_fields;

  constexpr RecordRecipe Magic(int16_t value) const {
    RecordRecipe r = *this;
    r.has_magic = true;
    r.magic = value;
    return r;
  }
  constexpr RecordRecipe Version(int16_t value) const {
    RecordRecipe r = *this;
    r.has_version = true;
    r.version = value;
    return r;
  }
};

// Reads one record at buffer->pos. With `obj` null the record is allocated
// from `arena` (alignment 16) once its header is accepted; otherwise `obj` is
// filled. Sets *ok to 1 and returns the record, or prints the failure to
// standard error, sets *ok to 0 and returns null. Nothing allocated is
// released on failure: the caller frees the arena whole.
void* ReadRecord(const RecordRecipe& layout, ReadBuffer* buffer, void* obj, int* ok,
                 MemoryArena* arena);

template <typename T>
T* ReadRecordAs(const RecordRecipe& layout, ReadBuffer* buffer, T* obj, int* ok, MemoryArena* arena) {
  return static_cast<T*>(ReadRecord(layout, buffer, obj, ok, arena));
}

namespace record_internal {

// The file type of a member of type T; an enumeration goes by its
// underlying type.
template <typename T>
constexpr ScalarType ScalarTypeOf() {
  if constexpr (std::is_enum<T>::value) {
    return ScalarTypeOf<std::underlying_type_t<T>>();
  } else if constexpr (std::is_same<T, int8_t>::value) {
    return ScalarType::kInt8;
  } else if constexpr (std::is_same<T, uint8_t>::value) {
    return ScalarType::kUint8;
  } else if constexpr (std::is_same<T, int16_t>::value) {
    return ScalarType::kInt16;
  } else if constexpr (std::is_same<T, uint16_t>::value) {
    return ScalarType::kUint16;
  } else if constexpr (std::is_same<T, int32_t>::value) {
    return ScalarType::kInt32;
  } else if constexpr (std::is_same<T, uint32_t>::value) {
    return ScalarType::kUint32;
  } else if constexpr (std::is_same<T, int64_t>::value) {
    return ScalarType::kInt64;
  } else if constexpr (std::is_same<T, uint64_t>::value) {
    return ScalarType::kUint64;
  } else {
    static_assert(std::is_same<T, float>::value,
                  "record members are fixed-width integers, enumerations or floats");
    return ScalarType::kFloat32;
  }
}

template <typename T>
constexpr size_t PointeeSize() {
  using Pointee = std::remove_cv_t<std::remove_pointer_t<T>>;
  if constexpr (std::is_void<Pointee>::value) {
    return 1;
  } else {
    return sizeof(Pointee);
  }
}

constexpr FieldRecipe BaseField(int id, const char* name, FieldKind kind, size_t offset,
                              size_t member_size) {
  return FieldRecipe{id,        name,     kind,  ScalarType::kInt32, ScalarType::kInt32,
                   offset,    member_size, false, 0,               0.0,
                   nullptr,   kNoField, kNoField, 1,               1,
                   false,     kNoField, nullptr,  0};
}

template <typename Member>
constexpr FieldRecipe ScalarField(int id, const char* name, size_t offset) {
  static_assert(!std::is_enum<Member>::value, "use OSVI_ENUM for enumerations");
  FieldRecipe f = BaseField(id, name, FieldKind::kScalar, offset, sizeof(Member));
  f.type = ScalarTypeOf<Member>();
  f.storage = f.type;
  return f;
}

template <typename Member>
constexpr FieldRecipe EnumField(int id, const char* name, size_t offset, ScalarType file_type) {
  static_assert(std::is_enum<Member>::value || std::is_integral<Member>::value,
                "enumerations are stored in integer or enum members");
  FieldRecipe f = BaseField(id, name, FieldKind::kEnum, offset, sizeof(Member));
  f.type = file_type;
  f.storage = ScalarTypeOf<Member>();
  return f;
}

template <typename Member>
constexpr FieldRecipe InlineField(int id, const char* name, size_t offset, const RecordRecipe* layout) {
  FieldRecipe f = BaseField(id, name, FieldKind::kInline, offset, sizeof(Member));
  f.record = layout;
  return f;
}

template <typename Member>
constexpr FieldRecipe OptionalField(int id, const char* name, size_t offset, const RecordRecipe* layout) {
  static_assert(std::is_pointer<Member>::value, "an optional record is held by pointer");
  FieldRecipe f = BaseField(id, name, FieldKind::kOptional, offset, PointeeSize<Member>());
  f.record = layout;
  return f;
}

template <typename Member>
constexpr FieldRecipe RecordArrayField(int id, const char* name, size_t offset, int count_id,
                                     const RecordRecipe* layout) {
  static_assert(std::is_pointer<Member>::value, "a record array is held by pointer");
  FieldRecipe f = BaseField(id, name, FieldKind::kRecordArray, offset, PointeeSize<Member>());
  f.record = layout;
  f.count_id = count_id;
  return f;
}

template <typename Member>
constexpr FieldRecipe BlobField(int id, const char* name, size_t offset, int count_id) {
  static_assert(std::is_pointer<Member>::value, "a blob is held by pointer");
  FieldRecipe f = BaseField(id, name, FieldKind::kBlob, offset, PointeeSize<Member>());
  f.count_id = count_id;
  f.width = PointeeSize<Member>();
  return f;
}

template <typename Member, size_t N>
constexpr FieldRecipe UnionField(int id, const char* name, size_t offset, int type_id,
                               const UnionMember (&members)[N]) {
  FieldRecipe f = BaseField(id, name, FieldKind::kUnion, offset, sizeof(Member));
  f.type_id = type_id;
  f.members = members;
  f.num_members = static_cast<int>(N);
  return f;
}

template <size_t N>
constexpr RecordRecipe MakeRecordRecipe(const char* name, size_t size, const FieldRecipe (&fields)[N]) {
  return RecordRecipe{name, size, false, 0, false, 0, fields, static_cast<int>(N)};
}

// A record with no fields at all.
constexpr RecordRecipe MakeEmptyRecordRecipe(const char* name, size_t size) {
  return RecordRecipe{name, size, false, 0, false, 0, nullptr, 0};
}

}  // namespace record_internal

#define OSVI_SCALAR(Struct, id, member)                                                 \
  ::osvi::record_internal::ScalarField<decltype(Struct::member)>(id, #member, \
                                                                 offsetof(Struct, member))
#define OSVI_ENUM(Struct, id, member, file_type)                            \
  ::osvi::record_internal::EnumField<decltype(Struct::member)>(id, #member, \
                                                               offsetof(Struct, member), file_type)
#define OSVI_INLINE(Struct, id, member, layout)                                 \
  ::osvi::record_internal::InlineField<decltype(Struct::member)>(id, #member, \
                                                                 offsetof(Struct, member), &(layout))
#define OSVI_OPTIONAL(Struct, id, member, layout) \
  ::osvi::record_internal::OptionalField<decltype(Struct::member)>( \
      id, #member, offsetof(Struct, member), &(layout))
#define OSVI_RECORD_ARRAY(Struct, id, member, count_id, layout)          \
  ::osvi::record_internal::RecordArrayField<decltype(Struct::member)>( \
      id, #member, offsetof(Struct, member), count_id, &(layout))
#define OSVI_BLOB(Struct, id, member, count_id) \
  ::osvi::record_internal::BlobField<decltype(Struct::member)>(id, #member, \
                                                               offsetof(Struct, member), count_id)
#define OSVI_UNION(Struct, id, member, type_id, members)                     \
  ::osvi::record_internal::UnionField<decltype(Struct::member)>(id, #member, \
                                                                offsetof(Struct, member), type_id, \
                                                                members)
#define OSVI_RECORD(Struct, fields) \
  ::osvi::record_internal::MakeRecordRecipe(#Struct, sizeof(Struct), fields)
#define OSVI_EMPTY_RECORD(Struct) ::osvi::record_internal::MakeEmptyRecordRecipe(#Struct, sizeof(Struct))

}  // namespace osvi

#endif  // OSVI_DATA_RECORD_READER_H_
