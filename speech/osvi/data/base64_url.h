// URL-safe base64 (alphabet ending in '-' and '_'), without padding.
#ifndef OSVI_DATA_BASE64_URL_H_
#define OSVI_DATA_BASE64_URL_H_

#include <cstddef>
#include <cstdint>

namespace osvi {

// Encodes `n` bytes into `out` followed by a zero byte. Returns the number of
// characters (without the zero), or -1 when `cap` bytes of output are not
// enough for the characters and the zero.
int EncodeBase64Url(const uint8_t* data, size_t n, char* out, size_t cap);

}  // namespace osvi

#endif  // OSVI_DATA_BASE64_URL_H_
