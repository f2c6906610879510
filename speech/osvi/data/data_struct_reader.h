// Table-driven reader of the engine's record format.
//
// A record is one unsigned count byte, then that many fields, each a
// one-byte id followed by its payload, in any order. Scalars are
// little-endian and unaligned; a primitive array is padded to a multiple of
// 16 counted from the stream's start; an array's element count is never
// stored with it but given by a size expression over the record's other
// fields. An optional record is the byte 0 when absent.
//
// Each record class lists its fields once, in declaration order (the order
// of the end-of-record checks), with id, type, default, needs and size
// expression:
//
//   const speech_data::DataField Connection::kFields[] = {
//       DS_SCALAR(Connection, 1, id).Default(-1),
//       DS_SCALAR(Connection, 2, to).Default(-1),
//   };
//   const speech_data::RecordTable Connection::kTable = DS_TABLE("Connection", kFields);
//   bool Connection::Read(speech_data::InputStream* s) { return ReadFields(kTable, this, s); }
//   Connection::~Connection() { ClearFields(kTable, this); }
//
// Reading follows one shape for every record: scalars with a default hold it
// before the first field is read (so that an array read before `version`
// sees the default version); each field's needs must have been read first;
// a later copy of a field replaces the earlier one; at the end, in
// declaration order, a missing required field fails, and a missing array
// whose size is not 0 fails with its check text. Every failure is logged
// under "OsviData" and returns false; what was read stays in the record for
// its destructor to free.
//
// Beyond that shape, to keep arrays and the fields that size them in step:
// a size expression that is negative (a negative factor), does not fit in
// int32 or asks for more bytes than the stream still holds fails the read
// before anything is allocated; and a field read again after an array or
// union that depends on it (a need, or a field the size expression reads)
// fails the read, so no array is shorter than its final count and no union
// holds a record of another kind than its selector names.
#ifndef SPEECH_OSVI_DATA_DATA_STRUCT_READER_H_
#define SPEECH_OSVI_DATA_DATA_STRUCT_READER_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <type_traits>

#include "speech/osvi/data/aligned_alloc.h"
#include "speech/osvi/data/data_struct.h"
#include "speech/osvi/data/data_struct_arrays.h"
#include "speech/osvi/data/input_stream.h"
#include "speech/osvi/data/record_reader.h"

namespace speech_data {

// Element count of an array from the record's current field values; -1 for
// a negative factor or a product beyond int64.
using SizeExpression = int64_t (*)(const DataStruct* record);

// How one non-scalar field is read and released.
struct FieldOps {
  // Replaces what the field holds by `count` elements read from the stream
  // (1 for a single record). What was read stays on failure.
  bool (*read)(DataStruct* record, InputStream* stream, size_t count);
  // Frees what the field holds and leaves it empty; null when the field
  // frees itself (a record held inside its owner).
  void (*clear)(DataStruct* record);
};

enum class FieldKind : uint8_t {
  kScalar,    // a number or a bool
  kArray,     // primitive, struct, pointer or matrix array sized by `count`
  kNested,    // a record inside its owner, read in place
  kOptional,  // an owned record, or the byte 0 when absent
  kUnion,     // an owned record of the kind its selector (needs[0]) names
};

struct UnionMember {
  int32_t selector;
  const char* name;
  DataStruct* (*create)();  // nothrow; null when it cannot be allocated
};

// The storage of a union: the owned record and the selector value of the
// kind it holds (-1 when empty).
struct UnionOps {
  const UnionMember* members;
  int num_members;
  DataStruct** (*slot)(DataStruct* record);
  int32_t* (*held)(DataStruct* record);
};

constexpr int kMaxNeeds = 4;
constexpr int kMaxAlsoReads = 2;

struct DataField {
  uint8_t id;
  const char* name;  // as messages print it
  FieldKind kind;
  osvi::ScalarType type;  // kScalar
  bool is_bool;           // kScalar: one byte, nonzero is true
  void* (*member)(DataStruct* record);  // kScalar: the member's address
  bool required;
  bool has_default;
  int64_t default_int;
  float default_float;
  uint8_t needs[kMaxNeeds];  // tested in this order before the field is read
  uint8_t num_needs;
  uint8_t also_reads[kMaxAlsoReads];  // further fields the size expression reads
  uint8_t num_also_reads;
  SizeExpression count;    // kArray
  const char* check_text;  // kArray: "0 == (...)" of a missing array
  const FieldOps* ops;     // kArray, kNested, kOptional
  const UnionOps* union_ops;  // kUnion

  constexpr DataField Required() const {
    DataField f = *this;
    f.required = true;
    return f;
  }
  template <typename T>
  constexpr DataField Default(T value) const {
    DataField f = *this;
    f.has_default = true;
    if constexpr (std::is_floating_point<T>::value) {
      f.default_float = static_cast<float>(value);
    } else {
      f.default_int = static_cast<int64_t>(value);
      f.default_float = static_cast<float>(value);
    }
    return f;
  }
  constexpr DataField Needs(std::initializer_list<uint8_t> ids) const {
    DataField f = *this;
    f.num_needs = 0;
    for (uint8_t id : ids) f.needs[f.num_needs++] = id;
    return f;
  }
  constexpr DataField AlsoReads(std::initializer_list<uint8_t> ids) const {
    DataField f = *this;
    f.num_also_reads = 0;
    for (uint8_t id : ids) f.also_reads[f.num_also_reads++] = id;
    return f;
  }
  constexpr DataField Check(const char* text) const {
    DataField f = *this;
    f.check_text = text;
    return f;
  }
};

struct RecordTable {
  const char* name;  // as messages print it
  const DataField* fields;  // in declaration order
  int num_fields;
};

// Reads one record of `table` into `record`.
bool ReadFields(const RecordTable& table, DataStruct* record, InputStream* stream);

// Frees every array and owned record of `record`; for destructors.
void ClearFields(const RecordTable& table, DataStruct* record);

namespace fields_internal {

template <typename T>
struct MemberOf;
template <typename C, typename M>
struct MemberOf<M C::*> {
  using Record = C;
  using Type = M;
};

template <auto P>
using RecordOf = typename MemberOf<decltype(P)>::Record;
template <auto P>
using TypeOf = typename MemberOf<decltype(P)>::Type;

template <auto P>
TypeOf<P>& Ref(DataStruct* record) {
  return static_cast<RecordOf<P>*>(record)->*P;
}
template <auto P>
const TypeOf<P>& Ref(const DataStruct* record) {
  return static_cast<const RecordOf<P>*>(record)->*P;
}
template <auto P>
void* Address(DataStruct* record) {
  return &Ref<P>(record);
}

constexpr DataField BaseField(uint8_t id, const char* name, FieldKind kind) {
  return DataField{id,      name,    kind,    osvi::ScalarType::kInt32, false, nullptr, false,
                   false,   0,       0.0f,    {0, 0, 0, 0},             0,     {0, 0},  0,
                   nullptr, nullptr, nullptr, nullptr};
}

template <auto P>
struct PrimitiveArrayOps {
  using Element = std::remove_pointer_t<TypeOf<P>>;
  static_assert(std::is_arithmetic<Element>::value, "primitive arrays hold numbers");
  static void Clear(DataStruct* record) { FreeAligned(&Ref<P>(record)); }
  static bool Read(DataStruct* record, InputStream* stream, size_t count) {
    Clear(record);
    void* block = nullptr;
    bool ok = ReadPrimitiveArray(stream, &block, count, sizeof(Element), 16);
    Ref<P>(record) = static_cast<Element*>(block);
    return ok;
  }
  static constexpr FieldOps kOps = {&Read, &Clear};
};

template <typename T>
const AutoDataStructHelper<T>& HelperFor() {
  static const AutoDataStructHelper<T> helper;
  return helper;
}

template <auto P>
struct StructArrayOps {
  using Element = std::remove_pointer_t<TypeOf<P>>;
  static void Clear(DataStruct* record) {
    void* array = Ref<P>(record);
    HelperFor<Element>().DeleteArray(&array);
    Ref<P>(record) = nullptr;
  }
  static bool Read(DataStruct* record, InputStream* stream, size_t count) {
    Clear(record);
    return ReadStructArray(stream, &Ref<P>(record), count, HelperFor<Element>());
  }
  static constexpr FieldOps kOps = {&Read, &Clear};
};

// P: the T** array; CountP: the size_t count of entries it was made with.
template <auto P, auto CountP>
struct PointerArrayOps {
  using Element = std::remove_pointer_t<std::remove_pointer_t<TypeOf<P>>>;
  static void Clear(DataStruct* record) {
    Element**& array = Ref<P>(record);
    size_t& count = Ref<CountP>(record);
    if (array != nullptr) {
      for (size_t i = 0; i < count; ++i) delete array[i];
      delete[] array;
    }
    array = nullptr;
    count = 0;
  }
  static bool Read(DataStruct* record, InputStream* stream, size_t count) {
    Clear(record);
    bool ok = ReadPointerArray(stream, &Ref<P>(record), count, HelperFor<Element>());
    if (Ref<P>(record) != nullptr) Ref<CountP>(record) = count;
    return ok;
  }
  static constexpr FieldOps kOps = {&Read, &Clear};
};

template <auto P>
struct NestedOps {
  static bool Read(DataStruct* record, InputStream* stream, size_t) {
    return Ref<P>(record).Read(stream);
  }
  static constexpr FieldOps kOps = {&Read, nullptr};
};

template <auto P, auto HeldP>
struct UnionStorage {
  static DataStruct** Slot(DataStruct* record) { return &Ref<P>(record); }
  static int32_t* Held(DataStruct* record) { return &Ref<HeldP>(record); }
};

template <typename T>
DataStruct* Create() {
  return new (std::nothrow) T();
}

}  // namespace fields_internal

// Field builders; the DS_ macros below pass the member's name.
template <auto P>
constexpr DataField Scalar(uint8_t id, const char* name) {
  using T = fields_internal::TypeOf<P>;
  DataField f = fields_internal::BaseField(id, name, FieldKind::kScalar);
  f.member = &fields_internal::Address<P>;
  if constexpr (std::is_same<T, bool>::value) {
    f.is_bool = true;
    f.type = osvi::ScalarType::kUint8;
  } else {
    f.type = osvi::record_internal::ScalarTypeOf<T>();
  }
  return f;
}

template <auto P>
constexpr DataField PrimitiveArray(uint8_t id, const char* name, SizeExpression count) {
  DataField f = fields_internal::BaseField(id, name, FieldKind::kArray);
  f.count = count;
  f.ops = &fields_internal::PrimitiveArrayOps<P>::kOps;
  return f;
}

template <auto P>
constexpr DataField StructArray(uint8_t id, const char* name, SizeExpression count) {
  DataField f = fields_internal::BaseField(id, name, FieldKind::kArray);
  f.count = count;
  f.ops = &fields_internal::StructArrayOps<P>::kOps;
  return f;
}

template <auto P, auto CountP>
constexpr DataField PointerArray(uint8_t id, const char* name, SizeExpression count) {
  DataField f = fields_internal::BaseField(id, name, FieldKind::kArray);
  f.count = count;
  f.ops = &fields_internal::PointerArrayOps<P, CountP>::kOps;
  return f;
}

template <auto P>
constexpr DataField Nested(uint8_t id, const char* name) {
  DataField f = fields_internal::BaseField(id, name, FieldKind::kNested);
  f.ops = &fields_internal::NestedOps<P>::kOps;
  return f;
}

// An array or optional record read by operations of the record's own.
constexpr DataField CustomArray(uint8_t id, const char* name, SizeExpression count,
                                const FieldOps* ops) {
  DataField f = fields_internal::BaseField(id, name, FieldKind::kArray);
  f.count = count;
  f.ops = ops;
  return f;
}
constexpr DataField CustomOptional(uint8_t id, const char* name, const FieldOps* ops) {
  DataField f = fields_internal::BaseField(id, name, FieldKind::kOptional);
  f.ops = ops;
  return f;
}

// A union selected by the field `selector_id`.
constexpr DataField Union(uint8_t id, const char* name, uint8_t selector_id,
                          const UnionOps* union_ops) {
  DataField f = fields_internal::BaseField(id, name, FieldKind::kUnion);
  f.union_ops = union_ops;
  return f.Needs({selector_id});
}

template <auto P, auto HeldP, size_t N>
constexpr UnionOps MakeUnionOps(const UnionMember (&members)[N]) {
  return UnionOps{members, static_cast<int>(N), &fields_internal::UnionStorage<P, HeldP>::Slot,
                  &fields_internal::UnionStorage<P, HeldP>::Held};
}

template <typename T>
constexpr UnionMember Member(int32_t selector, const char* name) {
  return UnionMember{selector, name, &fields_internal::Create<T>};
}

template <size_t N>
constexpr RecordTable MakeRecordTable(const char* name, const DataField (&fields)[N]) {
  return RecordTable{name, fields, static_cast<int>(N)};
}

// Size expressions over integer members.
template <auto P>
int64_t CountOf(const DataStruct* record) {
  return static_cast<int64_t>(fields_internal::Ref<P>(record));
}

// The product of the members; -1 when a factor is negative or the product
// does not fit in int64.
template <auto... P>
int64_t ProductOf(const DataStruct* record) {
  int64_t product = 1;
  for (int64_t factor : {static_cast<int64_t>(fields_internal::Ref<P>(record))...}) {
    if (factor < 0 || __builtin_mul_overflow(product, factor, &product)) return -1;
  }
  return product;
}

}  // namespace speech_data

#define DS_SCALAR(Record, id, member) ::speech_data::Scalar<&Record::member>(id, #member)
#define DS_ARRAY(Record, id, member, count) \
  ::speech_data::PrimitiveArray<&Record::member>(id, #member, count)
#define DS_STRUCT_ARRAY(Record, id, member, count) \
  ::speech_data::StructArray<&Record::member>(id, #member, count)
#define DS_POINTER_ARRAY(Record, id, member, count_member, count) \
  ::speech_data::PointerArray<&Record::member, &Record::count_member>(id, #member, count)
#define DS_NESTED(Record, id, member) ::speech_data::Nested<&Record::member>(id, #member)
#define DS_TABLE(name, fields) ::speech_data::MakeRecordTable(name, fields)

#endif  // SPEECH_OSVI_DATA_DATA_STRUCT_READER_H_
