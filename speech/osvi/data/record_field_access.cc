/*
 * Moves integers between little-endian file bytes, an int64_t working value and struct members of
 * any integer width. On reading, LoadLittleEndian gathers the raw bits, WidenBits applies the sign
 * of the file type and StoreInteger cuts the result to the member's width; LoadInteger later
 * widens the member again. The functions keep no state and check no bounds, so callers test
 * lengths first.
 */
#include "speech/osvi/data/record_field_access.h"

#include <cstring>
#include <type_traits>

namespace osvi {
namespace record_internal {
namespace {

template <typename T>
T Load(const uint8_t* at) {
  // Copying through memcpy works at any address, where a cast pointer would need an aligned one.
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

template <typename T>
void Store(uint8_t* at, int64_t value) {
  // Conversion through the unsigned type keeps the low bits without relying
  // on signed narrowing.
  using Unsigned = std::make_unsigned_t<T>;
  Unsigned bits = static_cast<Unsigned>(static_cast<uint64_t>(value));
  std::memcpy(at, &bits, sizeof bits);
}

}  // namespace

size_t ScalarWidth(ScalarType type) {
  switch (type) {
    case ScalarType::kInt8:
    case ScalarType::kUint8:
      return 1;
    case ScalarType::kInt16:
    case ScalarType::kUint16:
      return 2;
    case ScalarType::kInt32:
    case ScalarType::kUint32:
    case ScalarType::kFloat32:
      return 4;
    case ScalarType::kInt64:
    case ScalarType::kUint64:
      return 8;
  }
  return 0;
}

bool IsIntegerType(ScalarType type) { return type != ScalarType::kFloat32; }

// Gives the first match, so a repeated id shows up as an index lower than the field's own.
int FindFieldIndex(const RecordRecipe& layout, int id) {
  for (int i = 0; i < layout.num_fields; ++i) {
    if (layout.fields[i].id == id) return i;
  }
  return -1;
}

int64_t LoadInteger(const uint8_t* at, ScalarType storage) {
  switch (storage) {
    case ScalarType::kInt8:
      return Load<int8_t>(at);
    case ScalarType::kUint8:
      return Load<uint8_t>(at);
    case ScalarType::kInt16:
      return Load<int16_t>(at);
    case ScalarType::kUint16:
      return Load<uint16_t>(at);
    case ScalarType::kInt32:
      return Load<int32_t>(at);
    case ScalarType::kUint32:
      return Load<uint32_t>(at);
    case ScalarType::kInt64:
      return Load<int64_t>(at);
    case ScalarType::kUint64: {
      uint64_t v = Load<uint64_t>(at);
      return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
    }
    case ScalarType::kFloat32:
      return 0;
  }
  return 0;
}

void StoreInteger(uint8_t* at, ScalarType storage, int64_t value) {
  switch (storage) {
    // Signed and unsigned types of one width share a case because their low bits are the same: -1
    // is stored as 0xFF in either 8-bit member.
    case ScalarType::kInt8:
    case ScalarType::kUint8:
      Store<uint8_t>(at, value);
      break;
    case ScalarType::kInt16:
    case ScalarType::kUint16:
      Store<uint16_t>(at, value);
      break;
    case ScalarType::kInt32:
    case ScalarType::kUint32:
      Store<uint32_t>(at, value);
      break;
    case ScalarType::kInt64:
    case ScalarType::kUint64:
      Store<uint64_t>(at, value);
      break;
    case ScalarType::kFloat32:
      break;
  }
}

uint64_t LoadLittleEndian(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  // Shifting by index makes the result independent of the host's byte order: bytes 34 12 (hex)
  // give 0x1234.
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// The byte 0xFF becomes -1 as kInt8 but stays 255 as kUint8, which takes the default branch.
int64_t WidenBits(uint64_t bits, ScalarType type) {
  switch (type) {
    case ScalarType::kInt8:
      return static_cast<int8_t>(static_cast<uint8_t>(bits));
    case ScalarType::kInt16:
      return static_cast<int16_t>(static_cast<uint16_t>(bits));
    case ScalarType::kInt32:
      return static_cast<int32_t>(static_cast<uint32_t>(bits));
    default:
      return static_cast<int64_t>(bits);
  }
}

size_t PaddingBefore(uint64_t position, size_t alignment) {
  // At position 13 with alignment 8 the remainder is 5, so 3 bytes lead to 16.
  size_t remainder = static_cast<size_t>(position % alignment);
  return remainder == 0 ? 0 : alignment - remainder;
}

}  // namespace record_internal
}  // namespace osvi
