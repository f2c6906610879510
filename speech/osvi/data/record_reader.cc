/*
 * Fills plain structures from a compact byte format, driven by constant tables that say where each
 * field lives and how it is encoded. A record is a count byte, optional magic and version numbers,
 * then entries of an id byte and a value; ReadRecord handles these in order and calls itself for
 * nested records. Fields absent from the bytes get their defaults after the last entry. Nested
 * reads share one cursor and one arena, while each record keeps its own marks of the fields read,
 * which enforce that counts, widths and types come before the data they describe. Blobs are not
 * copied but point into the buffer, so the buffer must outlive the structures.
 */
#include "speech/osvi/data/record_reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "speech/osvi/data/record_field_access.h"

namespace osvi {
namespace {

using record_internal::FindFieldIndex;
using record_internal::IsIntegerType;
using record_internal::LoadInteger;
using record_internal::LoadLittleEndian;
using record_internal::PaddingBefore;
using record_internal::ScalarWidth;
using record_internal::StoreInteger;
using record_internal::WidenBits;

// Ids are single bytes, so a table has at most 256 distinct ones; this also sizes the marks in
// RecordReading.
constexpr int kMaxFields = 256;
// Stands where an optional record's count byte would be, so a record that is present there cannot
// have a count of 255.
constexpr uint8_t kAbsentRecord = 0xFF;

size_t ClampToSize(uint64_t v) { return v > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(v); }

// Whether `len` more bytes lie inside the buffer, without wrapping.
bool Fits(const ReadBuffer* buffer, uint64_t len) {
  // The first test keeps the subtraction from wrapping. With size 10 and pos 8, a len of 2 fits
  // and 3 does not.
  return buffer->pos <= buffer->size && len <= buffer->size - buffer->pos;
}

size_t BytesLeft(const ReadBuffer* buffer) {
  return buffer->pos < buffer->size ? buffer->size - buffer->pos : 0;
}

// Does not return, so code after a failed table check can rely on what was checked. The flush
// comes first because abort need not write out buffered output.
[[noreturn]] void MalformedTable(const RecordRecipe& layout, const char* field, const char* what) {
  std::fprintf(stderr, "Record table %s is malformed at %s: %s\n", layout.name,
               field != nullptr ? field : "(record)", what);
  std::fflush(stderr);
  std::abort();
}

// Looks at the member's storage type, not the file type, because FieldValue reads the member back
// through LoadInteger, which answers 0 for a float.
bool IsIntegerField(const FieldRecipe& f) {
  return (f.kind == FieldKind::kScalar || f.kind == FieldKind::kEnum) && IsIntegerType(f.storage);
}

void RequireIntegerField(const RecordRecipe& layout, const FieldRecipe& f, int id, const char* what) {
  int index = FindFieldIndex(layout, id);
  if (index < 0 || !IsIntegerField(layout.fields[index])) MalformedTable(layout, f.name, what);
}

// Tables are constants of the program; a wrong one ends it at its first use.
void CheckTable(const RecordRecipe& layout) {
  if (layout.num_fields < 0 || layout.num_fields > kMaxFields) MalformedTable(layout, nullptr, "field count");
  for (int i = 0; i < layout.num_fields; ++i) {
    const FieldRecipe& f = layout.fields[i];
    // FindFieldIndex stops at the first match, so the second of two fields with the same id gets
    // an index other than its own and is caught here.
    if (f.id < 0 || f.id > 255 || FindFieldIndex(layout, f.id) != i) {
      MalformedTable(layout, f.name, "ids must be unique bytes");
    }
    switch (f.kind) {
      case FieldKind::kScalar:
      case FieldKind::kEnum:
        // StoreInteger writes as many bytes as the storage type has, so a width that differs from
        // the member's would touch its neighbours or leave part of it unset.
        if (ScalarWidth(f.storage) != f.member_size) MalformedTable(layout, f.name, "member width");
        if (f.kind == FieldKind::kEnum && !IsIntegerType(f.type)) {
          MalformedTable(layout, f.name, "enumerations are integers in the file");
        }
        break;
      case FieldKind::kInline:
      case FieldKind::kOptional:
      case FieldKind::kRecordArray:
        // For optional records and arrays the member holds a pointer, yet member_size is the size
        // of the record pointed to. The nested table itself is checked when ReadRecord is called
        // for it.
        if (f.record == nullptr || f.record->size != f.member_size) {
          MalformedTable(layout, f.name, "record layout does not match the member");
        }
        if (f.kind == FieldKind::kRecordArray) RequireIntegerField(layout, f, f.count_id, "count field");
        break;
      case FieldKind::kBlob:
        RequireIntegerField(layout, f, f.count_id, "count field");
        if (f.width_id != kNoField) {
          RequireIntegerField(layout, f, f.width_id, "width field");
        } else if (f.width == 0) {
          // Refuses a constant width of 0 in the table. A width taken from a field is known only
          // while reading, and 0 there gives an empty blob.
          MalformedTable(layout, f.name, "element width 0");
        }
        if (f.align == 0 || (f.align & (f.align - 1)) != 0) {
          MalformedTable(layout, f.name, "alignment must be a power of two");
        }
        break;
      case FieldKind::kUnion:
        RequireIntegerField(layout, f, f.type_id, "type field");
        if (f.members == nullptr || f.num_members <= 0) MalformedTable(layout, f.name, "no members");
        for (int m = 0; m < f.num_members; ++m) {
          // Members may be smaller than the union but not larger, since ReadUnionField reads them
          // in place.
          if (f.members[m].record == nullptr || f.members[m].record->size > f.member_size) {
            MalformedTable(layout, f.name, "member larger than the union");
          }
        }
        break;
    }
  }
}

// One record being read.
struct RecordReading {
  const RecordRecipe& layout;
  ReadBuffer* buffer;
  uint8_t* obj;
  MemoryArena* arena;
  // Indexed by position in the table, not by id. An entry turns true once its field was read from
  // the buffer; taking a default leaves it false.
  bool set[kMaxFields];
};

// Uses the index without testing for -1. That holds for ids CheckTable has confirmed, which covers
// the count, width and type ids passed here.
const FieldRecipe& FieldById(const RecordReading& r, int id) {
  return r.layout.fields[FindFieldIndex(r.layout, id)];
}

// Reads the value back from the object being filled, so it must run after the field was read or
// given its default.
int64_t FieldValue(const RecordReading& r, int id) {
  const FieldRecipe& f = FieldById(r, id);
  return LoadInteger(r.obj + f.offset, f.storage);
}

bool IsSetById(const RecordReading& r, int id) { return r.set[FindFieldIndex(r.layout, id)]; }

void StorePointer(uint8_t* at, const void* p) { std::memcpy(at, &p, sizeof p); }

void PrintReadFailed(const ReadBuffer* buffer, const char* first, const char* second, size_t len) {
  std::fprintf(stderr, "read failed %s%s buffer.size %zu length %zu pos %zu\n", first, second,
               buffer->size, len, buffer->pos);
}

// Reads a file value of `type` at pos. On failure prints the read-failed line
// with the target text and leaves pos where it was.
bool ReadValue(ReadBuffer* buffer, ScalarType type, const char* first, const char* second,
               uint64_t* bits) {
  size_t width = ScalarWidth(type);
  if (!Fits(buffer, width)) {
    PrintReadFailed(buffer, first, second, width);
    return false;
  }
  *bits = LoadLittleEndian(buffer->data + buffer->pos, width);
  buffer->pos += width;
  return true;
}

// A wrong value fails the whole record, with pos already past the two bytes; nothing rewinds it.
bool ReadHeaderValue(RecordReading* r, const char* target, const char* what, int16_t expected) {
  uint64_t bits = 0;
  if (!ReadValue(r->buffer, ScalarType::kInt16, "", target, &bits)) {
    std::fprintf(stderr, "Failed to read %s's %s number.\n", r->layout.name, what);
    return false;
  }
  if (static_cast<int16_t>(static_cast<uint16_t>(bits)) != expected) {
    std::fprintf(stderr, "Invalid %s number for %s.\n", what, r->layout.name);
    return false;
  }
  return true;
}

bool ReadScalarField(RecordReading* r, const FieldRecipe& f) {
  const char* first = "";
  const char* second = "&read_target";
  if (f.kind == FieldKind::kEnum) {
    second = "&tmp";
  } else if (f.type == ScalarType::kFloat32) {
    first = "obj->";
    second = f.name;
  }
  uint64_t bits = 0;
  if (!ReadValue(r->buffer, f.type, first, second, &bits)) {
    std::fprintf(stderr, "Failed to read %s.%s at 0x%x\n", r->layout.name, f.name,
                 static_cast<unsigned>(r->buffer->pos));
    return false;
  }
  uint8_t* at = r->obj + f.offset;
  // Float bits go through a 32-bit word and are copied unchanged, without passing through an
  // integer conversion. Integers are widened by their file type first, so an int8 -1 lands in an
  // int32 member as -1, not 255.
  if (f.type == ScalarType::kFloat32) {
    uint32_t word = static_cast<uint32_t>(bits);
    std::memcpy(at, &word, sizeof word);
  } else {
    StoreInteger(at, f.storage, WidenBits(bits, f.type));
  }
  return true;
}

// Passes the address inside the parent, so ReadRecord allocates no object for the nested record.
bool ReadInlineField(RecordReading* r, const FieldRecipe& f) {
  int ok = 0;
  ReadRecord(*f.record, r->buffer, r->obj + f.offset, &ok, r->arena);
  if (!ok) {
    std::fprintf(stderr, "Failed to read %s.%s\n", r->layout.name, f.name);
    return false;
  }
  return true;
}

// Unlike an inline record, which takes defaults at the end of the buffer, an optional one needs at
// least one byte here to tell present from absent.
bool ReadOptionalField(RecordReading* r, const FieldRecipe& f) {
  ReadBuffer* buffer = r->buffer;
  if (!Fits(buffer, 1)) {
    std::fprintf(stderr, "peek failed %s buffer.size %zu length %zu pos %zu\n", "&tmp_fields",
                 buffer->size, static_cast<size_t>(1), buffer->pos);
    std::fprintf(stderr, "Failed to read fields of %s.%s\n", r->layout.name, f.name);
    return false;
  }
  // The byte is looked at without moving pos, because for a present record it is the count that
  // ReadRecord reads itself. An absent marker still counts as the field having been read, so it
  // satisfies a required field.
  if (buffer->data[buffer->pos] == kAbsentRecord) {
    buffer->pos += 1;
    StorePointer(r->obj + f.offset, nullptr);
    return true;
  }
  int ok = 0;
  void* sub = ReadRecord(*f.record, buffer, nullptr, &ok, r->arena);
  if (!ok) {
    std::fprintf(stderr, "Failed to read %s.%s\n", r->layout.name, f.name);
    return false;
  }
  StorePointer(r->obj + f.offset, sub);
  return true;
}

bool ReadRecordArrayField(RecordReading* r, const FieldRecipe& f) {
  int64_t count = FieldValue(*r, f.count_id);
  uint8_t* at = r->obj + f.offset;
  if (count == 0) {
    StorePointer(at, nullptr);
    return true;
  }
  // Every element not at the very end of the buffer takes at least its count
  // byte, so a count above the bytes left cannot describe a whole array.
  if (count > 0 && static_cast<uint64_t>(count) > BytesLeft(r->buffer)) {
    std::fprintf(stderr, "%s.%s has %lld elements, more than the %zu bytes left.\n", r->layout.name,
                 f.name, static_cast<long long>(count), BytesLeft(r->buffer));
    return false;
  }
  void* elements = nullptr;
  if (!AllocArray(0, count, 1, 16, f.record->size, &elements, r->arena)) {
    std::fprintf(stderr, "Failed to alloc %s.%s.\n", r->layout.name, f.name);
    return false;
  }
  for (int64_t i = 0; i < count; ++i) {
    int ok = 0;
    // Elements lie back to back, record->size bytes apart, and each is read in place. One that
    // starts at the end of the buffer reads as a count of 0 and takes defaults.
    ReadRecord(*f.record, r->buffer, static_cast<uint8_t*>(elements) + i * f.record->size, &ok,
               r->arena);
    if (!ok) {
      std::fprintf(stderr, "Failed to read element %d of %s.%s.\n", static_cast<int>(i), "obj",
                   f.name);
      return false;
    }
  }
  // The member gets its pointer after the last element was read, so a failure midway does not
  // leave it pointing at a partly filled array. The elements stay in the arena until that is
  // freed.
  StorePointer(at, elements);
  return true;
}

// Byte length of a blob: count x width, or -1 when either is negative or
// the product does not fit in 63 bits.
int64_t BlobByteLength(int64_t count, int64_t width) {
  if (count < 0 || width < 0) return -1;
  int64_t bytes = 0;
  if (__builtin_mul_overflow(count, width, &bytes)) return -1;
  return bytes;
}

bool ReadBlobField(RecordReading* r, const FieldRecipe& f) {
  ReadBuffer* buffer = r->buffer;
  uint8_t* at = r->obj + f.offset;
  int64_t count = FieldValue(*r, f.count_id);
  if (count == 0) {
    StorePointer(at, nullptr);
    return true;
  }
  int64_t width =
      f.width_id != kNoField ? FieldValue(*r, f.width_id) : static_cast<int64_t>(f.width);
  int64_t bytes = BlobByteLength(count, width);
  // Padding counts from the start of the buffer, not from the memory address: with pos 13 and
  // align 8 the blob starts at offset 16. The pointer is therefore aligned in memory only if the
  // buffer's first byte is.
  uint64_t start = buffer->pos + PaddingBefore(buffer->pos, f.align);
  // Testing start against size first keeps the subtraction from wrapping. A negative count or
  // width arrives here as -1 bytes and is refused too.
  if (bytes < 0 || start > buffer->size || static_cast<uint64_t>(bytes) > buffer->size - start) {
    std::fprintf(stderr, "skip failed %s%s buffer.size %zu length %zu pos %zu\n", "obj->", f.name,
                 buffer->size, bytes < 0 ? SIZE_MAX : ClampToSize(static_cast<uint64_t>(bytes)),
                 ClampToSize(start));
    std::fprintf(stderr, "Could not offset into loaded data for %s.%s\n", r->layout.name, f.name);
    return false;
  }
  buffer->pos = static_cast<size_t>(start);
  // No copy is made; the structure refers to the caller's bytes from here on.
  StorePointer(at, buffer->data + buffer->pos);
  buffer->pos += static_cast<size_t>(bytes);
  // A padded blob is followed by filler up to a multiple of kPaddedElements elements, which must
  // lie inside the buffer as well. A count one short of such a multiple skips one more element
  // width; an exact multiple skips nothing.
  if (f.padded) {
    uint64_t tail = static_cast<uint64_t>(count) % kPaddedElements;
    uint64_t padding_elements = tail == 0 ? 0 : kPaddedElements - tail;
    uint64_t padding = 0;
    bool overflow =
        __builtin_mul_overflow(padding_elements, static_cast<uint64_t>(width), &padding);
    if (overflow || !Fits(buffer, padding)) {
      std::fprintf(stderr, "Padding on %s.%s is over the end of the source.\n", r->layout.name,
                   f.name);
      return false;
    }
    buffer->pos += static_cast<size_t>(padding);
  }
  return true;
}

// Compares the type value stored in the object, which is either the one read or, while defaults
// are set, the default one. The first matching member wins, and an unlisted value fails the
// record.
const UnionMember* SelectMember(const RecordReading& r, const FieldRecipe& f) {
  int64_t type = FieldValue(r, f.type_id);
  for (int m = 0; m < f.num_members; ++m) {
    if (f.members[m].type_value == type) return &f.members[m];
  }
  std::fprintf(stderr, "%s.%s is not a valid type for %s.%s", r.layout.name, FieldById(r, f.type_id).name,
               r.layout.name, f.name);
  return nullptr;
}

bool ReadUnionField(RecordReading* r, const FieldRecipe& f) {
  const UnionMember* member = SelectMember(*r, f);
  if (member == nullptr) return false;
  // Clears the whole union, since the chosen record may be smaller than it and would leave old
  // bytes behind.
  std::memset(r->obj + f.offset, 0, f.member_size);
  int ok = 0;
  ReadRecord(*member->record, r->buffer, r->obj + f.offset, &ok, r->arena);
  if (!ok) {
    std::fprintf(stderr, "Failed to read %s.%s\n", r->layout.name, f.name);
    return false;
  }
  return true;
}

bool ReadFieldValue(RecordReading* r, const FieldRecipe& f) {
  switch (f.kind) {
    case FieldKind::kScalar:
    case FieldKind::kEnum:
      return ReadScalarField(r, f);
    case FieldKind::kInline:
      return ReadInlineField(r, f);
    case FieldKind::kOptional:
      return ReadOptionalField(r, f);
    case FieldKind::kRecordArray:
      return ReadRecordArrayField(r, f);
    case FieldKind::kBlob:
      return ReadBlobField(r, f);
    case FieldKind::kUnion:
      return ReadUnionField(r, f);
  }
  // Reached only by a kind outside the enumeration.
  return false;
}

// The fields that `f` needs, in the order they are tested.
int Dependencies(const FieldRecipe& f, int ids[2]) {
  switch (f.kind) {
    case FieldKind::kRecordArray:
      ids[0] = f.count_id;
      return 1;
    case FieldKind::kBlob:
      ids[0] = f.count_id;
      if (f.width_id == kNoField) return 1;
      ids[1] = f.width_id;
      return 2;
    case FieldKind::kUnion:
      ids[0] = f.type_id;
      return 1;
    default:
      return 0;
  }
}

// A count, width or type must come from an earlier entry of the same record. Its default does not
// do, because defaults are stored after all entries.
bool DependenciesRead(const RecordReading& r, const FieldRecipe& f) {
  int ids[2];
  int n = Dependencies(f, ids);
  for (int i = 0; i < n; ++i) {
    if (!IsSetById(r, ids[i])) {
      std::fprintf(stderr, "%s has not been set yet, and it is a dependency for %s.\n",
                   FieldById(r, ids[i]).name, f.name);
      return false;
    }
  }
  return true;
}

// A count, width or type field may not change once a field sized or chosen
// by it has been read: the earlier value is the one the data were read with.
bool NoDependentRead(const RecordReading& r, const FieldRecipe& f) {
  // Searches the fields already read for one that names f as a dependency. A repeated field that
  // nothing read so far depends on is accepted, and its last value stays.
  for (int i = 0; i < r.layout.num_fields; ++i) {
    if (!r.set[i]) continue;
    const FieldRecipe& dependent = r.layout.fields[i];
    int ids[2];
    int n = Dependencies(dependent, ids);
    for (int k = 0; k < n; ++k) {
      if (ids[k] == f.id) {
        std::fprintf(stderr, "%s was set again after %s was read.\n", f.name, dependent.name);
        return false;
      }
    }
  }
  return true;
}

// With a negative number of entries the loop has no successful end: it stops at the first bad
// entry or, failing that, at the missing id once the bytes are used up.
bool ReadEntries(RecordReading* r, int64_t entries) {
  ReadBuffer* buffer = r->buffer;
  // A count below the header count matches no number of entries: entries
  // are then read until the buffer runs out.
  for (int64_t i = 0; entries < 0 || i < entries; ++i) {
    if (!Fits(buffer, 1)) {
      PrintReadFailed(buffer, "", "&field_id", 1);
      std::fprintf(stderr, "Missing field id in a %s 0x%x\n", r->layout.name,
                   static_cast<unsigned>(buffer->pos));
      return false;
    }
    int id = buffer->data[buffer->pos];
    buffer->pos += 1;
    int index = FindFieldIndex(r->layout, id);
    if (index < 0) {
      std::fprintf(stderr, "Unknown field id %d in %s\n", id, r->layout.name);
      return false;
    }
    const FieldRecipe& f = r->layout.fields[index];
    // Both order checks run before the value is read, because reading a count again would already
    // have overwritten the one its array was sized by.
    if (!DependenciesRead(*r, f) || !NoDependentRead(*r, f) || !ReadFieldValue(r, f)) return false;
    r->set[index] = true;
  }
  return true;
}

// Looks at the marks alone, so a default value cannot stand in for a required field.
bool CheckRequired(const RecordReading& r) {
  for (int i = 0; i < r.layout.num_fields; ++i) {
    if (r.layout.fields[i].required && !r.set[i]) {
      std::fprintf(stderr, "%s has not been set in %s.\n", r.layout.fields[i].name, r.layout.name);
      return false;
    }
  }
  return true;
}

// Inline records and unions are left alone here; SetDefaults handles them in a second pass.
void SetPlainDefault(RecordReading* r, const FieldRecipe& f) {
  uint8_t* at = r->obj + f.offset;
  switch (f.kind) {
    case FieldKind::kScalar:
    case FieldKind::kEnum:
      if (f.storage == ScalarType::kFloat32) {
        float v = static_cast<float>(f.default_float);
        std::memcpy(at, &v, sizeof v);
      } else {
        StoreInteger(at, f.storage, f.default_int);
      }
      break;
    case FieldKind::kOptional:
    case FieldKind::kRecordArray:
    case FieldKind::kBlob:
      StorePointer(at, nullptr);
      break;
    default:
      break;
  }
}

// A blob or array left absent while its count says it has elements would
// leave a null pointer that later code indexes by that count.
bool CheckAbsentSized(const RecordReading& r) {
  for (int i = 0; i < r.layout.num_fields; ++i) {
    const FieldRecipe& f = r.layout.fields[i];
    if (r.set[i] || (f.kind != FieldKind::kBlob && f.kind != FieldKind::kRecordArray)) continue;
    // By now the count holds either its read value or its default, so a non-zero default count
    // without data is caught as well.
    int64_t count = FieldValue(r, f.count_id);
    if (count != 0) {
      std::fprintf(stderr, "%s has not been set, but its count %s is %lld.\n", f.name,
                   FieldById(r, f.count_id).name, static_cast<long long>(count));
      return false;
    }
  }
  return true;
}

// Inline records and unions take their defaults by reading an empty buffer.
bool SetRecordDefault(RecordReading* r, const FieldRecipe& f) {
  const RecordRecipe* sub = f.record;
  if (f.kind == FieldKind::kUnion) {
    const UnionMember* member = SelectMember(*r, f);
    if (member == nullptr) return false;
    std::memset(r->obj + f.offset, 0, f.member_size);
    sub = member->record;
  }
  // With no bytes the count is 0 and each field takes its default. This fails for a record that
  // has a magic or version number or a required field, because neither can come from an empty
  // buffer.
  ReadBuffer empty = {nullptr, 0, 0};
  int ok = 0;
  ReadRecord(*sub, &empty, r->obj + f.offset, &ok, r->arena);
  if (!ok) {
    std::fprintf(stderr, "Failed setting %s.%s default\n", r->layout.name, "obj");
    return false;
  }
  return true;
}

bool SetDefaults(RecordReading* r) {
  // Plain values first, so that a union's type field has its value.
  for (int i = 0; i < r->layout.num_fields; ++i) {
    // Overwrites whatever the caller's object held in a field that was not read.
    if (!r->set[i]) SetPlainDefault(r, r->layout.fields[i]);
  }
  if (!CheckAbsentSized(*r)) return false;
  for (int i = 0; i < r->layout.num_fields; ++i) {
    const FieldRecipe& f = r->layout.fields[i];
    if (r->set[i] || (f.kind != FieldKind::kInline && f.kind != FieldKind::kUnion)) continue;
    if (!SetRecordDefault(r, f)) return false;
  }
  return true;
}

}  // namespace

// Fills obj, or a new zeroed object from the arena when obj is null, and returns it with *ok set
// to 1. On failure it returns null with *ok at 0, pos stays where reading stopped, and blocks
// already taken remain in the arena for its owner to free.
void* ReadRecord(const RecordRecipe& layout, ReadBuffer* buffer, void* obj, int* ok,
                 MemoryArena* arena) {
  *ok = 0;
  CheckTable(layout);
  // The trailing empty braces clear all marks, so each record starts with no field read, nested
  // ones included.
  RecordReading r = {layout, buffer, static_cast<uint8_t*>(obj), arena, {}};
  int64_t count = 0;
  // At the end of the buffer the count stays 0 instead of failing, which is what lets
  // SetRecordDefault work with an empty buffer.
  if (buffer->pos < buffer->size) {
    count = buffer->data[buffer->pos];
    buffer->pos += 1;
  }
  // The header is read even for a count of 0, so a headed record never
  // takes defaults.
  int headers = 0;
  if (layout.has_magic) {
    if (!ReadHeaderValue(&r, "&magic_number", "magic", layout.magic)) return nullptr;
    ++headers;
  }
  if (layout.has_version) {
    if (!ReadHeaderValue(&r, "&version_number", "version", layout.version)) return nullptr;
    ++headers;
  }
  // Allocation waits until the magic and version numbers have matched, so a mismatch takes nothing
  // from the arena.
  if (r.obj == nullptr) {
    r.obj = static_cast<uint8_t*>(ArenaAlloc(arena, 16, layout.size, 1));
    if (r.obj == nullptr) {
      std::fprintf(stderr, "Failed to alloc %s.\n", layout.name);
      return nullptr;
    }
  }
  // The count byte includes the header numbers: a count of 5 with both magic and version leaves 3
  // entries. Required fields are tested before defaults are set, so a record lacking one fails
  // without building default sub-records.
  if (!ReadEntries(&r, count - headers) || !CheckRequired(r) || !SetDefaults(&r)) return nullptr;
  *ok = 1;
  return r.obj;
}

}  // namespace osvi
