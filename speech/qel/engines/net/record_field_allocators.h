// Allocators of the fields that the version update creates: each releases
// what the field held, then allocates `count` elements (16-byte aligned
// numbers, connections, or matrix fields bound to the record), logging
// "Failed to alloc <field>" under "OsviData" when it cannot. A count of 0
// leaves the field empty.
#ifndef SPEECH_QEL_ENGINES_NET_RECORD_FIELD_ALLOCATORS_H_
#define SPEECH_QEL_ENGINES_NET_RECORD_FIELD_ALLOCATORS_H_

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "speech/osvi/data/aligned_alloc.h"
#include "speech/osvi/data/data_struct.h"
#include "speech/osvi/data/osvi_data_log.h"
#include "speech/qel/engines/net/connection.h"
#include "speech/qel/engines/net/layer_record_fields.h"
#include "speech/qel/engines/net/matrix_field.h"

namespace qel {

template <typename T>
bool AllocField(T** field, size_t count, const char* name) {
  static_assert(std::is_arithmetic<T>::value, "numbers only");
  speech_data::FreeAligned(field);
  if (count == 0) return true;
  if (count > SIZE_MAX / sizeof(T)) {
    speech_data::LogDataError("Failed to alloc %s", name);
    return false;
  }
  *field = static_cast<T*>(speech_data::AllocAlignedWithPrefix(count * sizeof(T), 16, 0));
  if (*field == nullptr) {
    speech_data::LogDataError("Failed to alloc %s", name);
    return false;
  }
  return true;
}

bool AllocConnections(Connection** field, size_t count, const char* name);

// Matrix fields bound with the same expressions as the record's reader
// binds: rows, cols and their product.
template <MatrixField::Expression rows, MatrixField::Expression cols>
bool AllocMatrixFields(MatrixField** field, size_t count, const speech_data::DataStruct* owner,
                       const char* name) {
  delete[] *field;
  *field = nullptr;
  if (count == 0) return true;
  *field = speech_data::NewArrayOrNull<MatrixField>(count);
  if (*field == nullptr) {
    speech_data::LogDataError("Failed to alloc %s", name);
    return false;
  }
  for (size_t k = 0; k < count; ++k) {
    (*field)[k].Bind(owner, rows, cols, &layer_fields::RowsTimesCols<rows, cols>);
  }
  return true;
}

// One optional matrix field.
template <MatrixField::Expression rows, MatrixField::Expression cols>
bool AllocMatrixField(MatrixField** field, const speech_data::DataStruct* owner,
                      const char* name) {
  delete *field;
  *field = new (std::nothrow) MatrixField;
  if (*field == nullptr) {
    speech_data::LogDataError("Failed to alloc %s", name);
    return false;
  }
  (*field)->Bind(owner, rows, cols, &layer_fields::RowsTimesCols<rows, cols>);
  return true;
}

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_RECORD_FIELD_ALLOCATORS_H_
