// MD5 message digest (RFC 1321), used only for the model checksum.
#ifndef OSVI_DATA_MD5_H_
#define OSVI_DATA_MD5_H_

#include <cstddef>
#include <cstdint>

namespace osvi {

constexpr size_t kMd5DigestBytes = 16;

struct Md5State {
  uint32_t abcd[4];
  uint64_t total_bytes;  // bytes fed so far
  uint8_t block[64];     // bytes of the block being filled
};

void Md5Init(Md5State* state);
void Md5Update(Md5State* state, const uint8_t* data, size_t len);
void Md5Final(Md5State* state, uint8_t digest[kMd5DigestBytes]);

// One-shot digest of `len` bytes.
void Md5(const uint8_t* data, size_t len, uint8_t digest[kMd5DigestBytes]);

}  // namespace osvi

#endif  // OSVI_DATA_MD5_H_
