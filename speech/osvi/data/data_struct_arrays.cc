/*
 * Reads counted arrays and bounds each count by the bytes left in the stream before memory is
 * requested, so a corrupt count fails early instead of causing a huge allocation.
 */
#include "speech/osvi/data/data_struct_arrays.h"

#include "speech/osvi/data/aligned_alloc.h"
#include "speech/osvi/data/record_field_access.h"

namespace speech_data {

bool ArrayFitsStream(const InputStream* stream, size_t count) {
  size_t left = stream->Available();
  if (count <= left) return true;
  LogDataError("Array of %zu elements is longer than the %zu bytes left.", count, left);
  return false;
}

bool ReadPrimitiveArray(InputStream* stream, void** out, size_t count, size_t element_size,
                        size_t alignment) {
  *out = nullptr;
  if (count == 0) return true;
  size_t bytes = 0;
  size_t left = stream->Available();
  // The product is checked for overflow first: a wrapped one could look small enough to fit.
  if (__builtin_mul_overflow(count, element_size, &bytes) || bytes > left) {
    LogDataError("Primitive array of %zu elements of %zu bytes is longer than the %zu bytes left.",
                 count, element_size, left);
    return false;
  }
  void* block = AllocAlignedWithPrefix(bytes, 16, 0);
  if (block == nullptr) {
    LogDataError("Failed to allocate memory for primitive array");
    return false;
  }
  *out = block;
  // With Tell() at 6 and alignment 4, 2 bytes are skipped. The size check did not count them, so
  // the read below can still run short.
  size_t padding = osvi::record_internal::PaddingBefore(stream->Tell(), alignment);
  if (!stream->Skip(padding)) {
    LogDataError("Failed to skip %zu bytes", padding);
    return false;
  }
  if (!stream->Read(block, bytes)) {
    LogDataError("Failed to read in primitive array.");
    return false;
  }
  return true;
}

}  // namespace speech_data
