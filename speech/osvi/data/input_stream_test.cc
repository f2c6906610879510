/*
 * Checks what readers rely on, for a stream over memory and one over a file: exact reads,
 * look-ahead, skips, byte counts and the answers at the end of the data. The earlier tests use
 * fixed inputs whose results follow from the chosen lengths and buffer sizes. The last one runs
 * random operations on both streams in step and takes the memory stream as the reference.
 */
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/android_log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/osvi/data/buffer_input_stream.h"
#include "testing/temp_file.h"
#include "speech/osvi/data/local_io_stream.h"
#include "testing/lcg.h"

namespace speech_data {
namespace {

using base::AndroidLogCapture;
using base::CapturedLogEntry;
using Bytes = std::vector<uint8_t>;

using osvi_testing::TempFile;

// The multiplier 7 is odd, so the pattern 3, 10, 17, ... repeats only after 256 bytes, and data
// copied from a slightly wrong offset shows up as a mismatch.
Bytes Counting(size_t n) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

void ExpectOneDataError(AndroidLogCapture* log, const std::string& text) {
  std::vector<CapturedLogEntry> entries = log->Take();
  // Asserted, not just expected, because entries[0] below needs an entry to exist.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].priority, ANDROID_LOG_ERROR);
  EXPECT_EQ(entries[0].tag, "OsviData");
  EXPECT_EQ(entries[0].text, text);
}

TEST(BufferInputStream, ReadsExactlyAndFailsPastTheEndConsumingNothing) {
  const Bytes bytes = {10, 20, 30};
  AndroidLogCapture log;
  BufferInputStream stream(bytes.data(), bytes.size());
  uint8_t out[3] = {};
  EXPECT_EQ(stream.Peek(), 10);
  EXPECT_EQ(stream.Peek(), 10);
  EXPECT_EQ(stream.Tell(), 0u);
  ASSERT_TRUE(stream.Read(out, 3));
  EXPECT_EQ(Bytes(out, out + 3), bytes);
  EXPECT_EQ(stream.Tell(), 3u);
  EXPECT_TRUE(log.Take().empty());
  EXPECT_FALSE(stream.Read(out, 1));
  ExpectOneDataError(&log, "Tried to read more data than was provided in buffer.");
  EXPECT_EQ(stream.Tell(), 3u);
  EXPECT_EQ(stream.Peek(), 0xFF);
  // Zero bytes can be delivered even at the end, so these succeed where the one-byte read failed.
  EXPECT_TRUE(stream.Read(out, 0));
  EXPECT_TRUE(stream.Skip(0));
  EXPECT_EQ(stream.Available(), 0u);
}

TEST(BufferInputStream, SkipPastTheEndFailsAndTheStreamStaysUsable) {
  const Bytes bytes = Counting(8);
  AndroidLogCapture log;
  BufferInputStream stream(bytes.data(), bytes.size());
  ASSERT_TRUE(stream.Skip(5));
  EXPECT_EQ(stream.Available(), 3u);
  // Only 3 of the 8 bytes are left; the request is refused as a whole, not cut to 3.
  EXPECT_FALSE(stream.Skip(4));
  ExpectOneDataError(&log, "Tried to ignore more data than was provided in buffer.");
  EXPECT_EQ(stream.Tell(), 5u);
  // A count that would wrap position + n is refused too.
  EXPECT_FALSE(stream.Skip(SIZE_MAX));
  // 5 + (SIZE_MAX - 2) wraps to 2, which would seem to lie within the 8 bytes. The null
  // destination is harmless only because the refusal comes before any copying.
  EXPECT_FALSE(stream.Read(nullptr, SIZE_MAX - 2));
  log.Take();
  uint8_t out[3];
  ASSERT_TRUE(stream.Read(out, 3));
  EXPECT_EQ(Bytes(out, out + 3), Bytes(bytes.begin() + 5, bytes.end()));
}

TEST(BufferInputStream, NullBufferIsEmpty) {
  AndroidLogCapture log;
  // The claimed 100 bytes must not count when there is no memory behind them.
  BufferInputStream stream(nullptr, 100);
  ExpectOneDataError(&log, "Buffer pointer is NULL.");
  uint8_t out;
  EXPECT_FALSE(stream.Read(&out, 1));
  EXPECT_EQ(stream.Peek(), 0xFF);
  EXPECT_EQ(stream.Available(), 0u);
}

TEST(LocalInputStream, SmallFileThroughALargeBuffer) {
  const Bytes bytes = Counting(10);
  TempFile file(bytes);
  LocalInputStream stream(file.path(), 1024);
  EXPECT_EQ(stream.Available(), 10u);
  // This Peek pulls all 10 bytes into the buffer, whose length drops from 1024 to 11, so the Read
  // below is served from memory.
  EXPECT_EQ(stream.Peek(), bytes[0]);
  uint8_t out[10];
  ASSERT_TRUE(stream.Read(out, 10));
  EXPECT_EQ(Bytes(out, out + 10), bytes);
  EXPECT_EQ(stream.Tell(), 10u);
  EXPECT_EQ(stream.Peek(), 0xFF);
  EXPECT_FALSE(stream.Read(out, 1));
  EXPECT_TRUE(stream.Read(out, 0));
  EXPECT_TRUE(stream.Skip(0));
  EXPECT_EQ(stream.Tell(), 10u);
  EXPECT_EQ(stream.Available(), 0u);
}

TEST(LocalInputStream, ReadOfTheBufferLengthOrMoreBypassesTheBuffer) {
  const Bytes bytes = Counting(100);
  TempFile file(bytes);
  LocalInputStream stream(file.path(), 16);
  uint8_t out[100];
  ASSERT_TRUE(stream.Read(out, 3));
  ASSERT_TRUE(stream.Read(out + 3, 40));  // 13 from the buffer, 27 straight
  EXPECT_EQ(stream.Tell(), 43u);
  ASSERT_TRUE(stream.Read(out + 43, 16));  // exactly the buffer length
  EXPECT_EQ(stream.Tell(), 59u);
  ASSERT_TRUE(stream.Read(out + 59, 41));
  EXPECT_EQ(stream.Tell(), 100u);
  EXPECT_EQ(Bytes(out, out + 100), bytes);
}

TEST(LocalInputStream, ShortFileFailsTheReadThatRunsPastIt) {
  const Bytes bytes = Counting(20);
  TempFile file(bytes);
  LocalInputStream stream(file.path(), 16);
  uint8_t out[64];
  ASSERT_TRUE(stream.Read(out, 18));
  // The first read went straight to the file and left 2 bytes there, so a buffer fill cannot
  // supply 5.
  EXPECT_FALSE(stream.Read(out, 5));
  EXPECT_FALSE(stream.Read(out, 30));
}

TEST(LocalInputStream, MissingFileFailsEveryOperation) {
  const std::string path = ::testing::TempDir() + "no_such_dir/no_such_file";
  AndroidLogCapture log;
  LocalInputStream stream(path, 1024);
  std::vector<CapturedLogEntry> entries = log.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].priority, ANDROID_LOG_ERROR);
  EXPECT_EQ(entries[0].tag, "native");
  // The line number is matched loosely, so moving the log statement does not break the test; error
  // 2 is ENOENT.
  EXPECT_THAT(entries[0].text, ::testing::MatchesRegex("local_io_stream.cc:[0-9]+ Failed to open " +
                                                       path + " for read: Error 2\n"));
  uint8_t out;
  EXPECT_FALSE(stream.Read(&out, 1));
  EXPECT_FALSE(stream.Skip(1));
  EXPECT_EQ(stream.Peek(), 0xFF);
  EXPECT_EQ(stream.Available(), 0u);
}

TEST(LocalInputStreamDeathTest, BufferOfFewerThanTwoBytesIsACallersError) {
  TempFile file(Counting(4));
  // A failed CHECK ends the process, so the constructor has to run inside a death test.
  EXPECT_DEATH(LocalInputStream(file.path(), 1), "Check failed");
}

// One operation of the interleaving: 0 Peek, 1 Read, 2 Skip.
struct Operation {
  int kind;
  // Byte count for Read and Skip; Peek ignores it.
  size_t n;
};

// Random reads, skips and peeks within the bytes give the same bytes,
// answers and Tell values from a file stream as from a buffer stream over
// the same bytes, for buffer sizes that make reads shorter than, equal to
// and longer than the buffer.
TEST(InputStreams, FileAndBufferStreamsAgreeUnderRandomInterleavings) {
  // 2 is the smallest size the constructor accepts and leaves Peek room for a single byte.
  const std::vector<size_t> buffer_sizes = {2, 3, 16, 17, 1024};
  const std::vector<size_t> lengths = {0, 1, 15, 16, 17, 33, 301};
  const size_t counts[] = {0, 1, 2, 3, 14, 15, 16, 17, 18, 40};
  osvi_testing::Lcg lcg(20240611);
  for (size_t length : lengths) {
    const Bytes bytes = Counting(length);
    TempFile file(bytes);
    for (size_t buffer_size : buffer_sizes) {
      for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(::testing::Message() << "length " << length << " buffer " << buffer_size
                                          << " trial " << trial);
        // data() of an empty vector may be null, which the buffer stream reports as an error, so
        // length 0 gets a real address instead.
        static const uint8_t kNoBytes = 0;
        BufferInputStream in_memory(bytes.empty() ? &kNoBytes : bytes.data(), bytes.size());
        LocalInputStream on_disk(file.path(), buffer_size);
        std::vector<Operation> done;
        for (int step = 0; step < 60; ++step) {
          size_t left = length - in_memory.Tell();
          Operation op{static_cast<int>(lcg.Below(3)), counts[lcg.Below(10)]};
          // Past the end the streams differ by design: the buffer stream refuses a Skip that the
          // file stream may accept. With 2 bytes left, a count of 40 becomes 2. This also keeps
          // length - Tell() from wrapping.
          if (op.n > left) op.n = left;
          done.push_back(op);
          if (op.kind == 0) {
            ASSERT_EQ(on_disk.Peek(), in_memory.Peek()) << "step " << step;
          } else if (op.kind == 1) {
            // The extra byte keeps data() non-null when op.n is 0. The fills differ, so a byte
            // that either stream failed to write makes the comparison fail.
            Bytes a(op.n + 1, 0xAA);
            Bytes b(op.n + 1, 0x55);
            ASSERT_TRUE(in_memory.Read(a.data(), op.n));
            ASSERT_TRUE(on_disk.Read(b.data(), op.n)) << "step " << step;
            a.pop_back();
            b.pop_back();
            ASSERT_EQ(a, b) << "step " << step;
          } else {
            ASSERT_TRUE(in_memory.Skip(op.n));
            ASSERT_TRUE(on_disk.Skip(op.n)) << "step " << step;
          }
          ASSERT_EQ(on_disk.Tell(), in_memory.Tell()) << "step " << step;
          ASSERT_EQ(on_disk.Available(), in_memory.Available()) << "step " << step;
        }
        EXPECT_EQ(on_disk.Peek(), in_memory.Peek());
      }
    }
  }
}

}  // namespace
}  // namespace speech_data
