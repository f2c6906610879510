/*
 * Hashes the model bytes without their 23-byte tail and writes the digest as text, so a checksum
 * stored in that tail does not influence itself.
 */
#include "speech/osvi/data/model_id.h"

#include <cstring>

#include "speech/osvi/data/base64_url.h"
#include "speech/osvi/data/md5.h"

namespace osvi {

int ComputeModelId(const uint8_t* data, size_t len, uint8_t out[kModelIdChecksumBytes]) {
  if (len < kModelIdChecksumBytes) return 0;
  uint8_t digest[kMd5DigestBytes];
  Md5(data, len - kModelIdChecksumBytes, digest);
  char text[kModelIdChecksumBytes];
  // 16 digest bytes make 22 characters, and `out` stays untouched on failure.
  if (EncodeBase64Url(digest, sizeof digest, text, sizeof text) !=
      static_cast<int>(kModelIdChecksumBytes - 1)) {
    return 0;
  }
  std::memcpy(out, text, kModelIdChecksumBytes);
  return 1;
}

}  // namespace osvi
