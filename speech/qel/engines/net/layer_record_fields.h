// Field builders shared by the layer records: the size expressions of the
// version-1 weight arrays and the readers of matrix fields.
#ifndef SPEECH_QEL_ENGINES_NET_LAYER_RECORD_FIELDS_H_
#define SPEECH_QEL_ENGINES_NET_LAYER_RECORD_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <new>

#include "speech/osvi/data/data_struct_arrays.h"
#include "speech/osvi/data/data_struct_reader.h"
#include "speech/osvi/data/osvi_data_log.h"
#include "speech/qel/engines/net/matrix_field.h"
#include "speech/qel/engines/net/storage_type.h"

namespace qel {
namespace layer_fields {

using speech_data::DataStruct;
using speech_data::SizeExpression;

// x when the record keeps its weights in version-1 arrays of `type`, else 0.
template <typename R, int32_t type, SizeExpression x>
int64_t IfVersion1(const DataStruct* record) {
  const R* r = static_cast<const R*>(record);
  return r->weight_type == type && r->version <= 1 ? x(record) : 0;
}
// F(x) and U(x): float and uint8 version-1 arrays.
template <typename R, SizeExpression x>
int64_t F(const DataStruct* record) {
  return IfVersion1<R, TYPE_FLOAT, x>(record);
}
template <typename R, SizeExpression x>
int64_t U(const DataStruct* record) {
  return IfVersion1<R, TYPE_UINT8, x>(record);
}
// P(x) and Q(x): the same, only with a projection matrix.
template <typename R, SizeExpression x>
int64_t P(const DataStruct* record) {
  return static_cast<const R*>(record)->has_projection_matrix ? F<R, x>(record) : 0;
}
template <typename R, SizeExpression x>
int64_t Q(const DataStruct* record) {
  return static_cast<const R*>(record)->has_projection_matrix ? U<R, x>(record) : 0;
}

template <int64_t value>
int64_t Constant(const DataStruct*) {
  return value;
}

// rows x cols, or -1 when either is negative.
template <SizeExpression rows, SizeExpression cols>
int64_t RowsTimesCols(const DataStruct* record) {
  int64_t r = rows(record);
  int64_t c = cols(record);
  int64_t product = 0;
  if (r < 0 || c < 0 || __builtin_mul_overflow(r, c, &product)) return -1;
  return product;
}

// A MatrixField* member holding an array of matrix fields.
template <auto M, SizeExpression rows, SizeExpression cols>
struct MatrixArrayOps {
  static void Clear(DataStruct* record) {
    MatrixField*& array = speech_data::fields_internal::Ref<M>(record);
    delete[] array;
    array = nullptr;
  }
  static bool Read(DataStruct* record, speech_data::InputStream* stream, size_t count) {
    Clear(record);
    if (!speech_data::ArrayFitsStream(stream, count)) return false;
    MatrixField* array = speech_data::NewArrayOrNull<MatrixField>(count);
    if (array == nullptr) {
      speech_data::LogDataError("Failed to allocate array");
      return false;
    }
    speech_data::fields_internal::Ref<M>(record) = array;
    for (size_t k = 0; k < count; ++k) {
      if (!array[k].LoadFromStream(record, rows, cols, &RowsTimesCols<rows, cols>, stream)) {
        return false;
      }
    }
    return true;
  }
  static constexpr speech_data::FieldOps kOps = {&Read, &Clear};
};

// A MatrixField* member holding one optional matrix field.
template <auto M, SizeExpression rows, SizeExpression cols>
struct OptionalMatrixOps {
  static void Clear(DataStruct* record) {
    MatrixField*& matrix = speech_data::fields_internal::Ref<M>(record);
    delete matrix;
    matrix = nullptr;
  }
  static bool Read(DataStruct* record, speech_data::InputStream* stream, size_t) {
    Clear(record);
    MatrixField* matrix = new (std::nothrow) MatrixField;
    if (matrix == nullptr) {
      speech_data::LogDataError("Failed to allocate array");
      return false;
    }
    speech_data::fields_internal::Ref<M>(record) = matrix;
    return matrix->LoadFromStream(record, rows, cols, &RowsTimesCols<rows, cols>, stream);
  }
  static constexpr speech_data::FieldOps kOps = {&Read, &Clear};
};

}  // namespace layer_fields
}  // namespace qel

// Size-expression shorthands inside a record's table (R is the record).
#define QEL_COUNT(member) &::speech_data::CountOf<&R::member>
#define QEL_PRODUCT(a, b) &::speech_data::ProductOf<&R::a, &R::b>
#define QEL_F(x) &::qel::layer_fields::F<R, x>
#define QEL_U(x) &::qel::layer_fields::U<R, x>
#define QEL_P(x) &::qel::layer_fields::P<R, x>
#define QEL_Q(x) &::qel::layer_fields::Q<R, x>

// A matrix-field array and an optional matrix field bound with rows and
// columns.
#define QEL_MATRIX_ARRAY(Record, id, member, count, rows, cols) \
  ::speech_data::CustomArray(                                 \
      id, #member, count, &::qel::layer_fields::MatrixArrayOps<&Record::member, rows, cols>::kOps)
#define QEL_OPTIONAL_MATRIX(Record, id, member, rows, cols) \
  ::speech_data::CustomOptional(                            \
      id, #member, &::qel::layer_fields::OptionalMatrixOps<&Record::member, rows, cols>::kOps)

#endif  // SPEECH_QEL_ENGINES_NET_LAYER_RECORD_FIELDS_H_
