// The model checksum: a model id ends in the URL-safe base64 text of the MD5
// digest of every byte of the model file but its last 23, and a zero byte.
#ifndef OSVI_DATA_MODEL_ID_H_
#define OSVI_DATA_MODEL_ID_H_

#include <cstddef>
#include <cstdint>

namespace osvi {

// 22 characters and the zero byte.
constexpr size_t kModelIdChecksumBytes = 23;

// Writes the checksum of `data` (`len` bytes, of which the last 23 are left
// out of the digest) into out[0..22]. Returns 0 when len is 22 or less.
int ComputeModelId(const uint8_t* data, size_t len, uint8_t out[kModelIdChecksumBytes]);

}  // namespace osvi

#endif  // OSVI_DATA_MODEL_ID_H_
