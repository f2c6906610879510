/*
 * Checks the model checksum from the bottom up: MD5 against published digests, URL-safe base64
 * against known texts, then the two combined. Small helpers turn raw output into strings, keeping
 * the zero byte where it is part of the result. The last test has the appender write a checksum,
 * computes it again and then damages the file one byte at a time.
 */
#include "speech/osvi/data/model_id.h"

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/base64_url.h"
#include "speech/osvi/data/md5.h"
#include "speech/osvi/data/testing/record_writer.h"

namespace osvi {
namespace {

std::string Hex(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string Md5Hex(const std::string& text) {
  uint8_t digest[kMd5DigestBytes];
  Md5(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  return Hex(digest, sizeof digest);
}

// The lengths matter as well as the texts. MD5 adds at least 9 bytes of padding and length, so the
// 62-character text spills into a second 64-byte block, and the 80-digit text fills one block
// before its tail.
TEST(Md5Test, Rfc1321TestSuite) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("a"), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5Hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(Md5Hex("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b");
  EXPECT_EQ(Md5Hex("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            "d174ab98d277d9f5a5611c2c9f419d9f");
  EXPECT_EQ(Md5Hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
}

// The digest must not depend on how the input is split. The pieces run 1, 8, 57, 400, 807 and so
// on, between 1 and 997 bytes, so they start at many different offsets within a 64-byte block.
TEST(Md5Test, PiecewiseUpdatesOfAMillionBytes) {
  std::vector<uint8_t> a(1000000, 'a');
  Md5State state;
  Md5Init(&state);
  size_t done = 0;
  for (size_t piece = 1; done < a.size(); piece = piece * 7 % 997 + 1) {
    size_t n = std::min(piece, a.size() - done);
    Md5Update(&state, a.data() + done, n);
    done += n;
  }
  uint8_t digest[kMd5DigestBytes];
  Md5Final(&state, digest);
  EXPECT_EQ(Hex(digest, sizeof digest), "7707d6ae4e027c70eea2a935c2296f21");
}

// The extra element keeps out.data() usable when `cap` is 0. On success the string includes the
// terminating zero byte, so callers can check it; on -1 it is empty.
std::string Encode(const std::vector<uint8_t>& bytes, size_t cap, int* result) {
  std::vector<char> out(cap + 1, '#');
  *result = EncodeBase64Url(bytes.data(), bytes.size(), out.data(), cap);
  return std::string(out.data(), *result < 0 ? 0 : static_cast<size_t>(*result) + 1);
}

// No '=' padding is written. For 0xFF the first six bits are 63, '_', and the remaining two are
// filled up with zeros to 48, 'w'.
TEST(Base64UrlTest, AlphabetAndTails) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{0xFF}, "_w"},                // a 2-bit tail
      {{0xFB, 0xFF}, "-_8"},         // a 4-bit tail; both URL-safe characters
      {{'M', 'a', 'n'}, "TWFu"},
      {{0x00, 0x10, 0x83}, "ABCD"},
      {{'M', 'a', 'n', 'M'}, "TWFuTQ"},
  };
  for (const Case& c : cases) {
    int n = 0;
    std::string out = Encode(c.bytes, 64, &n);
    EXPECT_EQ(n, static_cast<int>(c.text.size()));
    EXPECT_EQ(out, c.text + std::string(1, '\0'));
  }
}

// 128 bits at 6 bits a character need 22 characters, and the zero byte makes 23. Even empty input
// needs one byte for the terminator.
TEST(Base64UrlTest, FullOutputAreaFails) {
  const std::vector<uint8_t> digest(16, 0x5A);
  int n = 0;
  Encode(digest, 22, &n);  // no room for the zero byte
  EXPECT_EQ(n, -1);
  Encode(digest, 10, &n);
  EXPECT_EQ(n, -1);
  Encode(digest, 23, &n);
  EXPECT_EQ(n, 22);
  Encode({}, 0, &n);
  EXPECT_EQ(n, -1);
  Encode({0xFF}, 2, &n);
  EXPECT_EQ(n, -1);
  Encode({0xFF}, 3, &n);
  EXPECT_EQ(n, 2);
}

std::string ModelIdOf(const std::vector<uint8_t>& bytes, int* ok) {
  uint8_t out[kModelIdChecksumBytes + 1];
  std::memset(out, '#', sizeof out);
  *ok = ComputeModelId(bytes.data(), bytes.size(), out);
  return std::string(reinterpret_cast<char*>(out), kModelIdChecksumBytes);
}

// 23 bytes is the shortest accepted input and hashes the empty text, so the expected value is the
// MD5 of "" in base64. The second case appends 23 other bytes to "abc" and must give the plain MD5
// of "abc". The explicit length 23 keeps the literal's zero byte in the comparison.
TEST(ComputeModelIdTest, HashesEveryByteButTheLast23) {
  int ok = 0;
  EXPECT_EQ(ModelIdOf(std::vector<uint8_t>(23, 0x77), &ok), std::string("1B2M2Y8AsgTpgAmY7PhCfg\0", 23));
  EXPECT_EQ(ok, 1);
  std::vector<uint8_t> abc = {'a', 'b', 'c'};
  abc.insert(abc.end(), 23, 0x99);
  EXPECT_EQ(ModelIdOf(abc, &ok), std::string("kAFQmDzST7DWlj99KOF_cg\0", 23));
  EXPECT_EQ(ok, 1);
}

TEST(ComputeModelIdTest, TwentyTwoBytesOrLessFail) {
  for (size_t len : {0u, 1u, 22u}) {
    int ok = 1;
    ModelIdOf(std::vector<uint8_t>(len, 1), &ok);
    EXPECT_EQ(ok, 0) << len;
  }
}

TEST(ComputeModelIdTest, RoundTripThroughTheAppenderAndOneByteChanges) {
  osvi_testing::Record file;
  file.Header(0x7373).Header(6).I32(5, 1).Text(4, "phrase");
  osvi_testing::Bytes bytes = file.ToBytes();
  osvi_testing::AppendModelId(&bytes, "model-7-");
  // 8 characters of prefix and 23 bytes of checksum make 31.
  ASSERT_GE(bytes.size(), 31u);
  EXPECT_EQ(std::string(bytes.end() - 31, bytes.end() - 23), "model-7-");
  EXPECT_EQ(bytes.back(), 0);
  auto stored = [](const std::vector<uint8_t>& b) {
    return std::string(b.end() - kModelIdChecksumBytes, b.end());
  };
  int ok = 0;
  EXPECT_EQ(ModelIdOf(bytes, &ok), stored(bytes));
  // A change before the last 23 bytes alters the computed digest, and a change within them alters
  // the stored text, so the two must differ at either place.
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::vector<uint8_t> changed = osvi_testing::CorruptByte(bytes, i);
    EXPECT_NE(ModelIdOf(changed, &ok), stored(changed)) << "byte " << i;
  }
}

}  // namespace
}  // namespace osvi
