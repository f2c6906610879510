// Readers of the arrays inside engine records. The element count is never
// in the stream: the owning record gives it. Counts the stream cannot hold
// are refused before anything is allocated.
#ifndef SPEECH_OSVI_DATA_DATA_STRUCT_ARRAYS_H_
#define SPEECH_OSVI_DATA_DATA_STRUCT_ARRAYS_H_

#include <cstddef>
#include <cstdint>
#include <new>

#include "speech/osvi/data/data_struct.h"
#include "speech/osvi/data/input_stream.h"
#include "speech/osvi/data/osvi_data_log.h"

namespace speech_data {

// count elements of element_size bytes, after the padding that brings Tell()
// to a multiple of `alignment`, into a new 16-aligned block stored in *out
// (null for count 0). *out holds the block even when reading fails, for the
// owner to free.
bool ReadPrimitiveArray(InputStream* stream, void** out, size_t count, size_t element_size,
                        size_t alignment);

// Whether `count` records, each taking at least one byte, can still come
// from the stream; logs when they cannot.
bool ArrayFitsStream(const InputStream* stream, size_t count);

// `count` records, one after the other, into an array made by the helper;
// *out holds the array even when a record fails to read.
template <typename T>
bool ReadStructArray(InputStream* stream, T** out, size_t count,
                     const AutoDataStructHelper<T>& helper) {
  *out = nullptr;
  if (count == 0) return true;
  if (!ArrayFitsStream(stream, count)) return false;
  void* array = helper.NewArray(count);
  if (array == nullptr) {
    LogDataError("Failed to allocate array");
    return false;
  }
  *out = static_cast<T*>(array);
  for (size_t i = 0; i < count; ++i) {
    if (!helper.Element(array, i)->Read(stream)) {
      LogDataError("Failed to read element %zu of a struct array", i);
      return false;
    }
  }
  return true;
}

// `count` records, each allocated on its own, into a new array of pointers
// that starts all null, so that the owner can delete a partly read array.
template <typename T>
bool ReadPointerArray(InputStream* stream, T*** out, size_t count,
                      const AutoDataStructHelper<T>& helper) {
  *out = nullptr;
  if (count == 0) return true;
  if (!ArrayFitsStream(stream, count)) return false;
  T** array = count > SIZE_MAX / sizeof(T*) / 2 ? nullptr : new (std::nothrow) T*[count]();
  if (array == nullptr) {
    LogDataError("Failed to allocate array");
    return false;
  }
  *out = array;
  for (size_t i = 0; i < count; ++i) {
    DataStruct* element = helper.New();
    if (element == nullptr) {
      LogDataError("Failed to allocate array");
      return false;
    }
    array[i] = static_cast<T*>(element);
    if (!element->Read(stream)) {
      LogDataError("Failed to read element %zu of a struct array", i);
      return false;
    }
  }
  return true;
}

}  // namespace speech_data

#endif  // SPEECH_OSVI_DATA_DATA_STRUCT_ARRAYS_H_
