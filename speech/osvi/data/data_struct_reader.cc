/*
 * Reads a record by following a table that describes its fields. ReadFields checks the table,
 * presets scalar defaults, then reads a field count byte and that many entries, each an id byte
 * followed by the value. Entries may come in any order as long as the fields one needs came
 * earlier; the flags in Reading track this. Fields that never came are settled last, from the
 * values then in the record. On failure the record keeps what was read, and ClearFields releases
 * it.
 */
#include "speech/osvi/data/data_struct_reader.h"

#include <cstring>
#include <string>

#include "base/logging.h"
#include "speech/osvi/data/osvi_data_log.h"
#include "speech/osvi/data/record_field_access.h"

namespace speech_data {
namespace {

using osvi::ScalarType;
using osvi::record_internal::LoadInteger;
using osvi::record_internal::LoadLittleEndian;
using osvi::record_internal::ScalarWidth;
using osvi::record_internal::StoreInteger;
using osvi::record_internal::WidenBits;

// Ids in the stream are one byte, so at most 256 different ones can be met.
constexpr int kMaxFields = 256;
constexpr int64_t kMaxCount = INT32_MAX;

// One record being read: its table, the record and which fields came.
struct Reading {
  const RecordTable& table;
  DataStruct* record;
  InputStream* stream;
  bool set[kMaxFields];
};

// Returns the first match, which CheckTable relies on to detect duplicates: a second field with
// the same id finds the earlier index, not its own.
int FindField(const RecordTable& table, int id) {
  for (int i = 0; i < table.num_fields; ++i) {
    if (table.fields[i].id == id) return i;
  }
  return -1;
}

// Tables are constants of the program; a wrong one ends it at its first use.
void CheckTable(const RecordTable& table) {
  CHECK(table.num_fields >= 0 && table.num_fields <= kMaxFields) << table.name;
  for (int i = 0; i < table.num_fields; ++i) {
    const DataField& f = table.fields[i];
    CHECK_EQ(FindField(table, f.id), i) << table.name << "." << f.name << ": ids must be unique";
    for (int k = 0; k < f.num_needs; ++k) CHECK_GE(FindField(table, f.needs[k]), 0) << f.name;
    for (int k = 0; k < f.num_also_reads; ++k) {
      CHECK_GE(FindField(table, f.also_reads[k]), 0) << f.name;
    }
    if (f.kind == FieldKind::kScalar) CHECK(f.member != nullptr) << f.name;
    if (f.kind == FieldKind::kArray) CHECK(f.count != nullptr && f.ops != nullptr) << f.name;
    if (f.kind == FieldKind::kUnion) CHECK(f.union_ops != nullptr && f.num_needs == 1) << f.name;
  }
}

const DataField& FieldById(const RecordTable& table, int id) {
  return table.fields[FindField(table, id)];
}

int64_t IntegerValue(const DataField& f, DataStruct* record) {
  return LoadInteger(static_cast<const uint8_t*>(f.member(record)), f.type);
}

// Bools are handled before the type is looked at, so that the member gets a proper bool value: a
// default of 5 is stored as true.
void SetDefault(const DataField& f, DataStruct* record) {
  uint8_t* at = static_cast<uint8_t*>(f.member(record));
  if (f.is_bool) {
    bool value = f.default_int != 0;
    std::memcpy(at, &value, sizeof value);
  } else if (f.type == ScalarType::kFloat32) {
    std::memcpy(at, &f.default_float, sizeof f.default_float);
  } else {
    StoreInteger(at, f.type, f.default_int);
  }
}

void PresetDefaults(const Reading& r) {
  for (int i = 0; i < r.table.num_fields; ++i) {
    const DataField& f = r.table.fields[i];
    if (f.kind == FieldKind::kScalar && f.has_default) SetDefault(f, r.record);
  }
}

bool ReadScalar(const Reading& r, const DataField& f) {
  size_t width = ScalarWidth(f.type);
  uint8_t bytes[8];
  if (!r.stream->Read(bytes, width)) {
    LogDataError("Failed to read %s", f.name);
    return false;
  }
  uint64_t bits = LoadLittleEndian(bytes, width);
  uint8_t* at = static_cast<uint8_t*>(f.member(r.record));
  if (f.is_bool) {
    // A byte other than 0 or 1 is still a valid bool once converted.
    bool value = bits != 0;
    std::memcpy(at, &value, sizeof value);
  } else if (f.type == ScalarType::kFloat32) {
    uint32_t word = static_cast<uint32_t>(bits);
    std::memcpy(at, &word, sizeof word);
  } else {
    StoreInteger(at, f.type, WidenBits(bits, f.type));
  }
  return true;
}

// The element count of an array, or -1 (logged) when it is out of range.
int64_t ArrayCount(const Reading& r, const DataField& f) {
  int64_t count = f.count(r.record);
  // The count is computed from the record, so it may be negative. It has to be refused before the
  // cast to size_t in ReadArray, which would turn -1 into a huge number.
  if (count < 0 || count > kMaxCount) {
    LogDataError("Size %lld of %s is out of range.", static_cast<long long>(count), f.name);
    return -1;
  }
  return count;
}

bool ReadArray(const Reading& r, const DataField& f) {
  int64_t count = ArrayCount(r, f);
  if (count < 0) {
    LogDataError("Failed to read %s", f.name);
    return false;
  }
  if (count == 0) {
    f.ops->clear(r.record);
    return true;
  }
  if (!f.ops->read(r.record, r.stream, static_cast<size_t>(count))) {
    LogDataError("Failed to read %s", f.name);
    return false;
  }
  return true;
}

bool ReadNested(const Reading& r, const DataField& f) {
  if (!f.ops->read(r.record, r.stream, 1)) {
    LogDataError("Failed to read %s", f.name);
    return false;
  }
  return true;
}

bool ReadOptional(const Reading& r, const DataField& f) {
  // A zero byte marks an absent value and is consumed here. Any other byte is only peeked at and
  // stays in the stream for the nested read, which needs it as its first byte.
  if (r.stream->Peek() == 0) {
    uint8_t absent;
    r.stream->Read(&absent, 1);
    f.ops->clear(r.record);
    return true;
  }
  return ReadNested(r, f);
}

// Also works on an empty slot, since deleting null does nothing. A held selector of -1 goes with
// the null slot.
void ClearUnion(const DataField& f, DataStruct* record) {
  DataStruct** slot = f.union_ops->slot(record);
  delete *slot;
  *slot = nullptr;
  *f.union_ops->held(record) = -1;
}

bool ReadUnion(const Reading& r, const DataField& f) {
  const DataField& selector = FieldById(r.table, f.needs[0]);
  int64_t value = IntegerValue(selector, r.record);
  const UnionOps& u = *f.union_ops;
  const UnionMember* member = nullptr;
  for (int m = 0; m < u.num_members; ++m) {
    if (u.members[m].selector == value) member = &u.members[m];
  }
  if (member == nullptr) {
    LogDataError("%d is not a valid union id for %s", static_cast<int>(value), f.name);
    return false;
  }
  // Without this, a repeated union entry would leak the object made for the earlier one.
  ClearUnion(f, r.record);
  DataStruct* held = member->create();
  // The object is stored before its Read runs, so that a partly read member belongs to the record
  // and ClearUnion can free it.
  if (held != nullptr) {
    *u.slot(r.record) = held;
    *u.held(r.record) = member->selector;
  }
  if (held == nullptr || !held->Read(r.stream)) {
    LogDataError("Failed to read %s.%s", f.name, member->name);
    return false;
  }
  return true;
}

bool ReadFieldValue(const Reading& r, const DataField& f) {
  switch (f.kind) {
    case FieldKind::kScalar:
      return ReadScalar(r, f);
    case FieldKind::kArray:
      return ReadArray(r, f);
    case FieldKind::kNested:
      return ReadNested(r, f);
    case FieldKind::kOptional:
      return ReadOptional(r, f);
    case FieldKind::kUnion:
      return ReadUnion(r, f);
  }
  return false;
}

// Enforces the order of entries: an array whose needs name its count field is refused when it
// comes before that count, even if the count has a default.
bool NeedsRead(const Reading& r, const DataField& f) {
  for (int k = 0; k < f.num_needs; ++k) {
    int index = FindField(r.table, f.needs[k]);
    if (!r.set[index]) {
      LogDataError("%s has not been set yet, but is a dependency for %s.",
                   r.table.fields[index].name, f.name);
      return false;
    }
  }
  return true;
}

bool Governs(const DataField& governed, int id) {
  for (int k = 0; k < governed.num_needs; ++k) {
    if (governed.needs[k] == id) return true;
  }
  for (int k = 0; k < governed.num_also_reads; ++k) {
    if (governed.also_reads[k] == id) return true;
  }
  return false;
}

// A field that sized or selected a field already read may not change: the
// earlier value is the one the data were read with.
bool GovernsNothingRead(const Reading& r, const DataField& f) {
  for (int i = 0; i < r.table.num_fields; ++i) {
    if (r.set[i] && Governs(r.table.fields[i], f.id)) {
      LogDataError("%s was set again after %s was read.", f.name, r.table.fields[i].name);
      return false;
    }
  }
  return true;
}

bool ReadOneField(Reading* r) {
  uint8_t id;
  if (!r->stream->Read(&id, 1)) {
    LogDataError("Failed to read field_id for %s", r->table.name);
    return false;
  }
  int index = FindField(r->table, id);
  if (index < 0) {
    LogDataError("Unknown field id %d in %s\n", id, r->table.name);
    return false;
  }
  const DataField& f = r->table.fields[index];
  if (!NeedsRead(*r, f)) return false;
  // A repeated field normally replaces its earlier value. But a count of 3, its array, then the
  // count again as 5 is refused, since the array would hold 3 elements while the record claims 5.
  if (r->set[index] && !GovernsNothingRead(*r, f)) return false;
  if (!ReadFieldValue(*r, f)) return false;
  r->set[index] = true;
  return true;
}

void LogMissingArray(const DataField& f, int64_t count) {
  std::string* text = base::CheckOpFailure(0, count, f.check_text);
  LogDataError("Check failed: %s", text->c_str());
  delete text;
}

// The end-of-record rules for a field that did not come.
bool FinishMissing(const Reading& r, const DataField& f) {
  switch (f.kind) {
    case FieldKind::kScalar:
      // A scalar that is not required keeps its preset default or, without one, whatever value the
      // record already had.
      if (f.required) {
        LogDataError("%s has not been set yet.", f.name);
        return false;
      }
      return true;
    case FieldKind::kArray: {
      if (f.required) {
        LogDataError("%s has not been set yet.", f.name);
        return false;
      }
      // A missing array is accepted only when its count is 0; a count of 3 with no entry means
      // that the record is incomplete.
      int64_t count = f.count(r.record);
      if (count != 0) {
        LogMissingArray(f, count);
        return false;
      }
      f.ops->clear(r.record);
      return true;
    }
    case FieldKind::kNested:
      LogDataError("Not implemented yet");
      return false;
    case FieldKind::kOptional:
      f.ops->clear(r.record);
      return true;
    case FieldKind::kUnion: {
      int selector = FindField(r.table, f.needs[0]);
      // A union that did not come fails the record either way; when its selector is missing too,
      // the log names the selector instead.
      if (!r.set[selector]) {
        LogDataError("%s has not been set yet.", r.table.fields[selector].name);
      } else {
        LogDataError("Not implemented yet");
      }
      return false;
    }
  }
  return false;
}

}  // namespace

bool ReadFields(const RecordTable& table, DataStruct* record, InputStream* stream) {
  CheckTable(table);
  Reading r{table, record, stream, {}};
  // Defaults go in before any entry is read, so that an array count computed from a scalar that
  // did not come sees the default.
  PresetDefaults(r);
  uint8_t field_count;
  if (!stream->Read(&field_count, 1)) {
    LogDataError("Failed to read field_count for %s", table.name);
    return false;
  }
  for (int i = 0; i < field_count; ++i) {
    if (!ReadOneField(&r)) return false;
  }
  // This waits until all entries are read, since a count used here may have come in the last of
  // them.
  for (int i = 0; i < table.num_fields; ++i) {
    if (!r.set[i] && !FinishMissing(r, table.fields[i])) return false;
  }
  return true;
}

// Scalars are left as they are, so a count field keeps its value even though its array has been
// cleared.
void ClearFields(const RecordTable& table, DataStruct* record) {
  for (int i = 0; i < table.num_fields; ++i) {
    const DataField& f = table.fields[i];
    if (f.kind == FieldKind::kUnion) {
      ClearUnion(f, record);
    } else if (f.kind != FieldKind::kScalar && f.ops->clear != nullptr) {
      f.ops->clear(record);
    }
  }
}

}  // namespace speech_data
