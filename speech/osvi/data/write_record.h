// Writer of the speech library's record format, driven by the same tables as
// the reader: the count byte (header values included), the header, then every
// field of the table in id order, each as its id byte and value. Blobs are
// written at their alignment counted from the start of the output buffer and
// followed, when padded, by zero bytes up to a whole multiple of 8 elements;
// a blob or array of length 0 is written as nothing after its id. Because the
// order is by id, a table written this way reads back only if every count,
// width and type field has a smaller id than the fields that depend on it.
#ifndef OSVI_DATA_WRITE_RECORD_H_
#define OSVI_DATA_WRITE_RECORD_H_

#include "speech/osvi/data/record_reader.h"
#include "speech/osvi/data/write_buffer.h"

namespace osvi {

// Returns 1, or 0 after a line on standard error (the buffer then holds
// whatever was written before the failure).
int WriteRecord(const RecordRecipe& layout, const void* obj, WriteBuffer* wb);

template <typename T>
int WriteRecordOf(const RecordRecipe& layout, const T* obj, WriteBuffer* wb) {
  return WriteRecord(layout, obj, wb);
}

}  // namespace osvi

#endif  // OSVI_DATA_WRITE_RECORD_H_
