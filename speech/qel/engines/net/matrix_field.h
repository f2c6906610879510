// One weight matrix of a layer record in memory: its values (float or uint8
// by storage type, 16-byte aligned, owned), float range and layout, bound to
// the record that holds it and to expressions over that record's fields for
// its rows, columns and element count.
#ifndef SPEECH_QEL_ENGINES_NET_MATRIX_FIELD_H_
#define SPEECH_QEL_ENGINES_NET_MATRIX_FIELD_H_

#include <cstddef>
#include <cstdint>

#include "speech/osvi/data/data_struct.h"
#include "speech/osvi/data/data_struct_reader.h"
#include "speech/osvi/data/input_stream.h"
#include "speech/qel/engines/net/storage_type.h"

namespace qel {

class MatrixField {
 public:
  // A size expression over the owning record; -1 when a factor is negative.
  using Expression = speech_data::SizeExpression;

  MatrixField() = default;
  ~MatrixField();
  MatrixField(const MatrixField&) = delete;
  MatrixField& operator=(const MatrixField&) = delete;

  void Bind(const speech_data::DataStruct* owner, Expression rows, Expression cols,
            Expression count);

  // Binds, then reads one SerializedQelMatrix and takes its values over when
  // its version is 0, its storage type known and its byte count equal to
  // count(owner) elements of that type; false (logged) otherwise.
  bool LoadFromStream(const speech_data::DataStruct* owner, Expression rows, Expression cols,
                      Expression count, speech_data::InputStream* stream);

  // Replaces the values by a new block of count(owner) elements of the
  // storage type, byte i holding i mod 256 until the caller overwrites it.
  // A count of 0 leaves no block. False (logged) for an unknown storage
  // type, a negative count or a failed allocation.
  bool AllocateValues();

  StorageType storage_type() const { return storage_type_; }
  void set_storage_type(StorageType type) { storage_type_ = type; }

  // The values, or null.
  const void* values() const { return values_; }
  void* mutable_values() { return values_; }
  const float* float_values() const {
    return storage_type_ == TYPE_FLOAT ? static_cast<const float*>(values_) : nullptr;
  }
  const uint8_t* uint8_values() const {
    return storage_type_ == TYPE_UINT8 ? static_cast<const uint8_t*>(values_) : nullptr;
  }
  // Elements in the block: count(owner) when it was loaded or allocated.
  size_t value_count() const { return value_count_; }

  // The expressions on the owner; 0 while unbound.
  int64_t rows() const;
  int64_t cols() const;
  int64_t count() const;

  float range_min = 0.0f;
  float range_max = 0.0f;
  int32_t layout = 0;  // 1: stored transposed

 private:
  void FreeValues();

  StorageType storage_type_ = TYPE_FLOAT;
  void* values_ = nullptr;
  size_t value_count_ = 0;
  const speech_data::DataStruct* owner_ = nullptr;
  Expression rows_ = nullptr;
  Expression cols_ = nullptr;
  Expression count_ = nullptr;
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_MATRIX_FIELD_H_
