// Helpers shared by the record reader and writer: field look-up by id and
// loads and stores of integer members of any width; and the byte rules that
// the speech library's format and the engine's format have in common
// (little-endian values, padding counted from the start of the bytes).
#ifndef OSVI_DATA_RECORD_FIELD_ACCESS_H_
#define OSVI_DATA_RECORD_FIELD_ACCESS_H_

#include <cstddef>
#include <cstdint>

#include "speech/osvi/data/record_reader.h"

namespace osvi {
namespace record_internal {

size_t ScalarWidth(ScalarType type);
bool IsIntegerType(ScalarType type);

// Index of the field with `id` in the table, or -1.
int FindFieldIndex(const RecordRecipe& layout, int id);

// The integer member at `at`, widened (uint64 values above INT64_MAX give
// INT64_MAX).
int64_t LoadInteger(const uint8_t* at, ScalarType storage);

// Stores the low bits of `value` into an integer member.
void StoreInteger(uint8_t* at, ScalarType storage, int64_t value);

// The unsigned value of `width` (at most 8) little-endian bytes.
uint64_t LoadLittleEndian(const uint8_t* p, size_t width);

// The raw bits of a file value widened to int64 by the value's type.
int64_t WidenBits(uint64_t bits, ScalarType type);

// Bytes of padding that bring `position` to a multiple of `alignment` (a
// power of two).
size_t PaddingBefore(uint64_t position, size_t alignment);

}  // namespace record_internal
}  // namespace osvi

#endif  // OSVI_DATA_RECORD_FIELD_ACCESS_H_
