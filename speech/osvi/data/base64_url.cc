#include "speech/osvi/data/base64_url.h"

#include <climits>

namespace osvi {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

int EncodeBase64Url(const uint8_t* data, size_t n, char* out, size_t cap) {
  size_t written = 0;
  uint32_t bits = 0;  // pending bits, most significant first
  int pending = 0;    // how many of them
  size_t next = 0;
  for (;;) {
    if (pending < 6 && next < n) {
      bits = (bits << 8) | data[next++];
      pending += 8;
      continue;
    }
    if (pending == 0) break;
    uint32_t value;
    if (pending >= 6) {
      pending -= 6;
      value = (bits >> pending) & 0x3f;
    } else {
      // The last 2 or 4 bits, topped up with zero bits.
      value = (bits << (6 - pending)) & 0x3f;
      pending = 0;
    }
    if (written == cap || written >= static_cast<size_t>(INT_MAX)) return -1;
    out[written++] = kAlphabet[value];
  }
  if (written == cap) return -1;
  out[written] = '\0';
  return static_cast<int>(written);
}

}  // namespace osvi
