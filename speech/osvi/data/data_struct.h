// Base of every record of the engine's model format, and the factories
// through which arrays of records are made.
#ifndef SPEECH_OSVI_DATA_DATA_STRUCT_H_
#define SPEECH_OSVI_DATA_DATA_STRUCT_H_

#include <cstddef>
#include <cstdint>
#include <new>

namespace speech_data {

class InputStream;

class DataStruct {
 public:
  virtual ~DataStruct() = default;
  // Fills the record from the stream; false (with the reason logged) when
  // the bytes are not a record of this kind. What was read stays in the
  // record; deleting it frees everything.
  virtual bool Read(InputStream* stream) = 0;
  // Records are only read: nothing writes one back.
  virtual bool Write() const { return false; }
};

// Makes records of one kind for arrays. Every allocation is nothrow: a
// model-sized request that cannot be met answers null.
class DataStructHelper {
 public:
  virtual ~DataStructHelper() {}
  // One default-constructed record, or null.
  virtual DataStruct* New() const = 0;
  // An array of n default-constructed records (its first element), or null
  // for n = 0 or when it cannot be allocated.
  virtual void* NewArray(size_t n) const = 0;
  // Destroys an array made by NewArray (last record first), frees it and
  // sets *array to null; nothing happens for a null pointer.
  virtual void DeleteArray(void** array) const = 0;
  // Bytes between consecutive records of such an array.
  virtual size_t SizeOf() const = 0;
  // Record i of an array made by NewArray.
  virtual DataStruct* Element(void* array, size_t i) const = 0;
};

// new (std::nothrow) T[n], and null for a count whose bytes would pass half
// the address space: for a size that overflows, the array new expression
// throws std::bad_array_new_length even in its nothrow form.
template <typename T>
T* NewArrayOrNull(size_t n) {
  if (n > SIZE_MAX / sizeof(T) / 2) return nullptr;
  return new (std::nothrow) T[n];
}

template <typename T>
class AutoDataStructHelper : public DataStructHelper {
 public:
  DataStruct* New() const override { return new (std::nothrow) T(); }
  void* NewArray(size_t n) const override {
    if (n == 0) return nullptr;
    return NewArrayOrNull<T>(n);
  }
  void DeleteArray(void** array) const override {
    if (*array == nullptr) return;
    delete[] static_cast<T*>(*array);
    *array = nullptr;
  }
  size_t SizeOf() const override { return sizeof(T); }
  DataStruct* Element(void* array, size_t i) const override { return static_cast<T*>(array) + i; }
};

}  // namespace speech_data

#endif  // SPEECH_OSVI_DATA_DATA_STRUCT_H_
