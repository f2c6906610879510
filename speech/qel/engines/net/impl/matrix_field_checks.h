// What a layer requires of a weight matrix before its stages read it
// without further checks.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_MATRIX_FIELD_CHECKS_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_MATRIX_FIELD_CHECKS_H_

#include <cstdint>

#include "speech/qel/engines/net/matrix_field.h"
#include "speech/qel/engines/net/storage_type.h"

namespace qel {

// True when `matrix` is present, of `storage` and holds exactly `elements`
// values (the logical shape the layer reads, computed in 64 bits).
inline bool MatrixHoldsValues(const MatrixField* matrix, StorageType storage, int64_t elements) {
  if (matrix == nullptr || matrix->storage_type() != storage || elements < 0) return false;
  if (static_cast<uint64_t>(matrix->value_count()) != static_cast<uint64_t>(elements)) {
    return false;
  }
  return elements == 0 || matrix->values() != nullptr;
}

inline const char* StorageName(StorageType storage) {
  return storage == TYPE_UINT8 ? "uint8" : "float";
}

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_MATRIX_FIELD_CHECKS_H_
