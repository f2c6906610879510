/*
 * Owns one matrix's value block, filled either by taking over a serialized record's values or by a
 * fresh allocation. Both paths turn the element count into bytes through the same checked helper.
 * Dimensions are not stored: they are computed on each call from the owner's current fields,
 * whereas value_count_ keeps the count the block was made with. The owner therefore has to outlive
 * its use here, and binding comes before AllocateValues, since an unbound matrix counts 0 elements
 * and gets no block.
 */
#include "speech/qel/engines/net/matrix_field.h"

#include <malloc.h>

#include "base/logging.h"
#include "speech/osvi/data/aligned_alloc.h"
#include "speech/qel/engines/net/serialized_qel_matrix.h"

namespace qel {
namespace {

int64_t Evaluate(MatrixField::Expression expression, const speech_data::DataStruct* owner) {
  return expression == nullptr || owner == nullptr ? 0 : expression(owner);
}

// Bytes of `count` elements of `element_size`, or -1 when the count is
// negative or the bytes do not fit in a size_t.
int64_t ByteCount(int64_t count, size_t element_size) {
  int64_t bytes = 0;
  // The builtin catches products beyond 64 bits. The second test matters where size_t is 32 bits:
  // 1073741824 floats take 4294967296 bytes, which fit an int64_t but are one more than SIZE_MAX
  // there.
  if (count < 0 || __builtin_mul_overflow(count, static_cast<int64_t>(element_size), &bytes) ||
      static_cast<uint64_t>(bytes) > SIZE_MAX) {
    return -1;
  }
  return bytes;
}

}  // namespace

MatrixField::~MatrixField() { FreeValues(); }

void MatrixField::FreeValues() {
  speech_data::FreeAligned(&values_);
  value_count_ = 0;
}

void MatrixField::Bind(const speech_data::DataStruct* owner, Expression rows, Expression cols,
                       Expression count) {
  owner_ = owner;
  rows_ = rows;
  cols_ = cols;
  count_ = count;
}

int64_t MatrixField::rows() const { return Evaluate(rows_, owner_); }
int64_t MatrixField::cols() const { return Evaluate(cols_, owner_); }
int64_t MatrixField::count() const { return Evaluate(count_, owner_); }

bool MatrixField::LoadFromStream(const speech_data::DataStruct* owner, Expression rows,
                                 Expression cols, Expression count,
                                 speech_data::InputStream* stream) {
  // Loading over an existing block is fatal, so the pointer assigned below cannot overwrite one
  // still owned.
  CHECK(nullptr == values_);
  Bind(owner, rows, cols, count);
  SerializedQelMatrix record;
  if (!record.Read(stream)) return false;
  if (record.version != 0) {
    LOG(INFO) << "Unknown version SerializedQelMatrix version " << record.version;
    return false;
  }
  size_t element_size = ElementSize(record.storage_type);
  if (element_size == 0) return false;
  storage_type_ = static_cast<StorageType>(record.storage_type);
  // Compared in 64 bits with a count of at least 0, so that no wrapped
  // product matches a smaller block.
  int64_t elements = this->count();
  int64_t bytes = ByteCount(elements, element_size);
  if (bytes < 0 || static_cast<uint64_t>(bytes) != record.values_size) {
    LOG(INFO) << "Loaded matrix does not match size expression";
    return false;
  }
  // Values, range and layout change only from here on; a refused record may still have changed the
  // binding and the storage type.
  values_ = record.ReleaseValues();
  value_count_ = static_cast<size_t>(elements);
  range_min = record.range_min;
  range_max = record.range_max;
  layout = record.layout;
  return true;
}

bool MatrixField::AllocateValues() {
  // The old block goes first, so every failure below leaves null values and a value count of 0.
  FreeValues();
  size_t element_size = ElementSize(storage_type_);
  if (element_size == 0) return false;
  int64_t elements = count();
  int64_t bytes = ByteCount(elements, element_size);
  if (bytes < 0) {
    LOG(ERROR) << "Matrix size " << elements << " is out of range.";
    return false;
  }
  if (bytes == 0) return true;
  uint8_t* block = static_cast<uint8_t*>(memalign(16, static_cast<size_t>(bytes)));
  if (block == nullptr) {
    LOG(ERROR) << "Check failed: values != nullptr ";
    return false;
  }
  for (int64_t i = 0; i < bytes; ++i) block[i] = static_cast<uint8_t>(i % 256);
  values_ = block;
  value_count_ = static_cast<size_t>(elements);
  return true;
}

}  // namespace qel
