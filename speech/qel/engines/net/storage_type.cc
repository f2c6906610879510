/*
 * Gives the byte width of one stored element; the 0 for unknown codes must be checked before
 * dividing.
 */
#include "speech/qel/engines/net/storage_type.h"

#include "base/logging.h"

namespace qel {

size_t ElementSize(int32_t storage_type) {
  switch (storage_type) {
    case TYPE_FLOAT:
      return 4;
    case TYPE_UINT8:
      return 1;
    default:
      LOG(ERROR) << "Unknown storage type " << storage_type;
      return 0;
  }
}

}  // namespace qel
