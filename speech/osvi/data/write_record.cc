/*
 * Serialises a struct in memory by walking its field table in id order and appending each value to
 * a bounded buffer. WriteRecord emits the count and header, then hands each field to
 * WriteFieldValue, which picks a helper by kind; sub-records, array elements and union members
 * come back into WriteRecord. The nested calls share one WriteBuffer, so alignment is counted from
 * the start of the whole output at any depth. Failure travels up as false or 0, and a failed
 * sub-record is reported first by its own level and then by the field that holds it.
 */
#include "speech/osvi/data/write_record.h"

#include <cstdio>
#include <cstring>

#include "speech/osvi/data/record_field_access.h"

namespace osvi {
namespace {

using record_internal::FindFieldIndex;
using record_internal::LoadInteger;
using record_internal::ScalarWidth;

// Takes the place of a present record's count byte.
constexpr uint8_t kAbsentRecord = 0xFF;

// Writes the low `width` bytes, lowest first, with no alignment gap. The width must be at most 8,
// the size of the local array. For example, 0x1234 with width 2 gives 34 12.
bool AppendLittleEndian(uint64_t bits, size_t width, WriteBuffer* wb) {
  uint8_t bytes[8];
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
  return WriteBufferAppend(bytes, width, 1, wb) == 1;
}

// Decides whether a value survives narrowing to the type used in the output: 200 fits kUint8,
// while 256 and -1 do not. Integers cannot be written as kFloat32, so that case refuses every
// value.
bool FitsType(int64_t value, ScalarType type) {
  switch (type) {
    case ScalarType::kInt8:
      return value >= INT8_MIN && value <= INT8_MAX;
    case ScalarType::kUint8:
      return value >= 0 && value <= UINT8_MAX;
    case ScalarType::kInt16:
      return value >= INT16_MIN && value <= INT16_MAX;
    case ScalarType::kUint16:
      return value >= 0 && value <= UINT16_MAX;
    case ScalarType::kInt32:
      return value >= INT32_MIN && value <= INT32_MAX;
    case ScalarType::kUint32:
      return value >= 0 && value <= static_cast<int64_t>(UINT32_MAX);
    case ScalarType::kInt64:
      return true;
    case ScalarType::kUint64:
      return value >= 0;
    case ScalarType::kFloat32:
      return false;
  }
  return false;
}

// Copies the pointer's bytes out of the object, which avoids reading the field through a pointer
// type it was not declared with.
const void* LoadPointer(const uint8_t* at) {
  const void* p;
  std::memcpy(&p, at, sizeof p);
  return p;
}

// Fetches the count, width or type that another field depends on. It reads the object rather than
// the output, so the value is available whatever the order of ids. The id must belong to a field
// of this table.
int64_t FieldValue(const RecordRecipe& layout, const uint8_t* obj, int id) {
  const FieldRecipe& f = layout.fields[FindFieldIndex(layout, id)];
  return LoadInteger(obj + f.offset, f.storage);
}

void PrintFieldFailed(const RecordRecipe& layout, const FieldRecipe& f) {
  std::fprintf(stderr, "Failed to write %s.%s\n", layout.name, f.name);
}

bool WriteScalar(const RecordRecipe& layout, const FieldRecipe& f, const uint8_t* obj, WriteBuffer* wb) {
  size_t width = ScalarWidth(f.storage);
  uint64_t bits = 0;
  // Copying raw bytes keeps a float's bit pattern and needs no sign extension, since only `width`
  // bytes are written: an int16 of -2 becomes FE FF.
  std::memcpy(&bits, obj + f.offset, width);  // little-endian hosts only
  if (!AppendLittleEndian(bits, width, wb)) {
    PrintFieldFailed(layout, f);
    return false;
  }
  return true;
}

bool WriteEnum(const RecordRecipe& layout, const FieldRecipe& f, const uint8_t* obj, WriteBuffer* wb) {
  // The value is loaded at its width in memory (f.storage) but written at its width in the output
  // (f.type), so the range check has to come before the narrowing.
  int64_t value = LoadInteger(obj + f.offset, f.storage);
  if (!FitsType(value, f.type)) {
    std::fprintf(stderr, "Storage type for %s.%s is not large enough.", layout.name, f.name);
    return false;
  }
  if (!AppendLittleEndian(static_cast<uint64_t>(value), ScalarWidth(f.type), wb)) {
    PrintFieldFailed(layout, f);
    return false;
  }
  return true;
}

bool WriteSubRecord(const RecordRecipe& layout, const FieldRecipe& f, const RecordRecipe& sub,
                    const void* sub_obj, WriteBuffer* wb) {
  if (!WriteRecord(sub, sub_obj, wb)) {
    PrintFieldFailed(layout, f);
    return false;
  }
  return true;
}

bool WriteOptional(const RecordRecipe& layout, const FieldRecipe& f, const uint8_t* obj,
                   WriteBuffer* wb) {
  const void* sub = LoadPointer(obj + f.offset);
  if (sub == nullptr) {
    if (WriteBufferAppend(&kAbsentRecord, 1, 1, wb)) return true;
    PrintFieldFailed(layout, f);
    return false;
  }
  return WriteSubRecord(layout, f, *f.record, sub, wb);
}

bool WriteRecordArray(const RecordRecipe& layout, const FieldRecipe& f, const uint8_t* obj,
                      WriteBuffer* wb) {
  int64_t count = FieldValue(layout, obj, f.count_id);
  // An empty array succeeds before the pointer is looked at, so it may be null. The elements'
  // count is written by its own field, not here.
  if (count == 0) return true;
  const uint8_t* elements = static_cast<const uint8_t*>(LoadPointer(obj + f.offset));
  if (count < 0 || elements == nullptr) {
    PrintFieldFailed(layout, f);
    return false;
  }
  for (int64_t i = 0; i < count; ++i) {
    // Elements are f.record->size bytes apart in memory, whatever their length in the output.
    if (!WriteSubRecord(layout, f, *f.record, elements + i * f.record->size, wb)) return false;
  }
  return true;
}

bool WriteBlob(const RecordRecipe& layout, const FieldRecipe& f, const uint8_t* obj, WriteBuffer* wb) {
  int64_t count = FieldValue(layout, obj, f.count_id);
  // Returning here skips the alignment gap too, and leaves the width and pointer unexamined.
  if (count == 0) return true;
  int64_t width = f.width_id != kNoField ? FieldValue(layout, obj, f.width_id)
                                         : static_cast<int64_t>(f.width);
  const void* data = LoadPointer(obj + f.offset);
  int64_t bytes = 0;
  // The order of these tests matters: `bytes` is set by the multiplication, and the append may run
  // only once the sign, pointer and size are known to be good. The SIZE_MAX test matters where
  // size_t is narrower than 64 bits.
  if (count < 0 || width < 0 || data == nullptr || __builtin_mul_overflow(count, width, &bytes) ||
      static_cast<uint64_t>(bytes) > SIZE_MAX ||
      !WriteBufferAppend(data, static_cast<size_t>(bytes), f.align, wb)) {
    PrintFieldFailed(layout, f);
    return false;
  }
  if (!f.padded) return true;
  // Padding is counted in elements, not bytes. Three elements of width 4 leave a tail of 3, so (8
  // - 3) x 4 = 20 zero bytes follow.
  int64_t tail = count % static_cast<int64_t>(kPaddedElements);
  if (tail == 0) return true;
  uint64_t padding = static_cast<uint64_t>(static_cast<int64_t>(kPaddedElements) - tail) *
                     static_cast<uint64_t>(width);
  // Alignment 1 puts the zeros directly behind the data. A width of 0 gives no padding and
  // reserves nothing.
  if (padding > 0 && (padding > SIZE_MAX ||
                      WriteBufferReserve(static_cast<size_t>(padding), 1, 1, wb) == nullptr)) {
    std::fprintf(stderr, "Failed to write padding for %s.%s\n", layout.name, f.name);
    return false;
  }
  return true;
}

bool WriteUnion(const RecordRecipe& layout, const FieldRecipe& f, const uint8_t* obj, WriteBuffer* wb) {
  int64_t type = FieldValue(layout, obj, f.type_id);
  for (int m = 0; m < f.num_members; ++m) {
    if (f.members[m].type_value == type) {
      // Union members share one address, so the field's offset serves whichever member was chosen.
      return WriteSubRecord(layout, f, *f.members[m].record, obj + f.offset, wb);
    }
  }
  std::fprintf(stderr, "%s.%s is not a valid type for %s.%s", layout.name,
               layout.fields[FindFieldIndex(layout, f.type_id)].name, layout.name, f.name);
  return false;
}

bool WriteFieldValue(const RecordRecipe& layout, const FieldRecipe& f, const uint8_t* obj,
                     WriteBuffer* wb) {
  switch (f.kind) {
    case FieldKind::kScalar:
      return WriteScalar(layout, f, obj, wb);
    case FieldKind::kEnum:
      return WriteEnum(layout, f, obj, wb);
    case FieldKind::kInline:
      return WriteSubRecord(layout, f, *f.record, obj + f.offset, wb);
    case FieldKind::kOptional:
      return WriteOptional(layout, f, obj, wb);
    case FieldKind::kRecordArray:
      return WriteRecordArray(layout, f, obj, wb);
    case FieldKind::kBlob:
      return WriteBlob(layout, f, obj, wb);
    case FieldKind::kUnion:
      return WriteUnion(layout, f, obj, wb);
  }
  // Reached only when `kind` holds a value outside the cases above.
  return false;
}

// Header values have no id byte; a reader knows them by position alone.
bool WriteHeaderValue(const RecordRecipe& layout, int16_t value, const char* what, WriteBuffer* wb) {
  if (AppendLittleEndian(static_cast<uint16_t>(value), 2, wb)) return true;
  std::fprintf(stderr, "Failed to write %s's %s number.\n", layout.name, what);
  return false;
}

}  // namespace

int WriteRecord(const RecordRecipe& layout, const void* obj, WriteBuffer* wb) {
  const uint8_t* bytes = static_cast<const uint8_t*>(obj);
  // The count comes from the table, not the contents: absent records and empty blobs still write
  // their ids and are counted.
  int count = layout.num_fields + (layout.has_magic ? 1 : 0) + (layout.has_version ? 1 : 0);
  uint8_t count_byte = static_cast<uint8_t>(count);
  // Testing the range first stops a count of 256 from being written as the byte 0.
  if (count > 255 || !WriteBufferAppend(&count_byte, 1, 1, wb)) {
    std::fprintf(stderr, "Failed to write %s num_fields.\n", layout.name);
    return 0;
  }
  if (layout.has_magic && !WriteHeaderValue(layout, layout.magic, "magic", wb)) return 0;
  if (layout.has_version && !WriteHeaderValue(layout, layout.version, "version", wb)) return 0;
  // Ids are unique bytes, so walking the id range gives id order.
  for (int id = 0; id <= 255; ++id) {
    int index = FindFieldIndex(layout, id);
    // Most tables use few of the 256 ids; gaps write nothing.
    if (index < 0) continue;
    const FieldRecipe& f = layout.fields[index];
    uint8_t id_byte = static_cast<uint8_t>(id);
    if (!WriteBufferAppend(&id_byte, 1, 1, wb)) {
      std::fprintf(stderr, "Failed to write %s's field id\n", f.name);
      return 0;
    }
    if (!WriteFieldValue(layout, f, bytes, wb)) return 0;
  }
  return 1;
}

}  // namespace osvi
