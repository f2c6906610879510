/*
 * Checks the path from a float threshold in a model record to the fixed-point number used in
 * scoring. The first test drives the two conversions directly with edge values. The others write a
 * small record, read it back through the fixture's Read and pass the configuration to
 * PopulateDeepVerifierData, covering defaults, a full record, saturation and refusals. Refusals
 * are checked by their null result and by the exact line on standard error.
 */
#include "speech/osvi/hotword/deep_verifier_data.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/hotword/fixed_point_threshold.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_testing::AlignedBytes;
using osvi_testing::Record;
using osvi_testing::StderrCapture;

// Each row gives one input and its expected result in both formats, since a value can saturate in
// Q15 and still be ordinary in Q8: 2.5 gives 65535 and 640.
TEST(FixedPointThresholdTest, TruncatesAndSaturatesAtTheTopOf16Bits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float largest = std::numeric_limits<float>::max();
  // One float step below 2.0, that is 2 - 2^-23. Times 32768 this is 65536 - 2^-8, so truncation
  // has to yield 65535; rounding to nearest would give 65536.
  const float below_two = std::nextafter(2.0f, 0.0f);
  // The same edge for Q8: 256 - 2^-16 times 256 is again 65536 - 2^-8.
  const float below_256 = std::nextafter(256.0f, 0.0f);
  const struct {
    float value;
    uint16_t q15, q8;
  } cases[] = {
      {1.0f, 32768, 256},
      {0.5f, 16384, 128},
      {0.3f, 9830, 76},                     // 9830.4 and 76.8 truncate
      {1.9999f, 65532, 511},                // 65532.7 in Q15 truncates
      {65534.0f / 32768, 65534, 511},       // below the top: unchanged
      {65535.0f / 32768, 65535, 511},       // the top of Q15 itself
      {65535.5f / 32768, 65535, 511},       // 65535.5 truncates to the top
      {below_two, 65535, 511},              // 65535.996
      {2.0f, 65535, 512},                   // 65536 saturates in Q15
      {2.5f, 65535, 640},
      {3.0f, 65535, 768},
      {65534.0f / 256, 65535, 65534},       // below the top of Q8: unchanged
      {65535.0f / 256, 65535, 65535},
      {below_256, 65535, 65535},            // 65535.996 in Q8
      {256.0f, 65535, 65535},               // 65536 saturates in Q8
      {4096.0f, 65535, 65535},              // 2^27 in Q15, 2^20 in Q8
      {1e10f, 65535, 65535},                // beyond 32 bits
      {largest, 65535, 65535},
      {inf, 65535, 65535},
      {-0.5f, 0, 0},                        // negatives give 0
      {-1.0f, 0, 0},
      {-0.0f, 0, 0},
      {-largest, 0, 0},
      {-inf, 0, 0},
      {nan, 0, 0},
      {std::numeric_limits<float>::denorm_min(), 0, 0},
  };
  for (const auto& c : cases) {
    // The comparison is between integers, so the NaN row works although NaN equals nothing, itself
    // included.
    EXPECT_EQ(ThresholdToQ15(c.value), c.q15) << c.value;
    EXPECT_EQ(ThresholdToQ8(c.value), c.q8) << c.value;
  }
}

// GoogleTest builds a new fixture for each test, so configurations and data from several Read
// calls share one arena and stay valid until the test ends.
class DeepVerifierConfigTest : public ::testing::Test {
 protected:
  DeepVerifierConfigTest() { InitHeapArena(&arena_); }
  ~DeepVerifierConfigTest() override { FreeArena(&arena_); }

  // Returns null for a refused record and leaves judging that to the test. The checks here use
  // EXPECT because ASSERT macros cannot be used in a function that returns a value.
  DeepVerifierConfig* Read(const Record& record) {
    // Kept in a member so that the bytes outlive this call; the next Read replaces them.
    bytes_.reset(new AlignedBytes(record.ToBytes()));
    ReadBuffer buffer = bytes_->Reader();
    // Neither 0 nor 1, so a reader that leaves ok unset fails the check below.
    int ok = -1;
    DeepVerifierConfig* config = ReadDeepVerifierConfig(&buffer, nullptr, &ok, &arena_);
    EXPECT_EQ(ok, config != nullptr ? 1 : 0);
    return config;
  }

  MemoryArena arena_;
  std::unique_ptr<AlignedBytes> bytes_;
};

TEST_F(DeepVerifierConfigTest, AbsentFieldsTakeTheirDefaults) {
  // Field 2 is the one required field, so this is the smallest record that is accepted.
  DeepVerifierConfig* config = Read(Record().F32(2, 0.25f));
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->id, 0);
  EXPECT_EQ(config->threshold, 0.25f);
  EXPECT_EQ(config->dvector_type, kDvectorAverage);
  EXPECT_EQ(config->OBSOLETE_rewind_frames, -1);
  EXPECT_EQ(config->OBSOLETE_unstacked_rewind_frames, -1);
  EXPECT_EQ(config->adaptation_threshold, 1.0f);
  EXPECT_EQ(config->authentication_threshold, 1.0f);
  EXPECT_EQ(config->max_voice_unlock_impostor_attempts, 0);

  DeepVerifierData* data = PopulateDeepVerifierData(config, &arena_);
  ASSERT_NE(data, nullptr);
  // 0.25 x 256 = 64, and the two defaults of 1.0 give 256.
  EXPECT_EQ(data->threshold, 64);
  EXPECT_EQ(data->adaptation_threshold, 256);
  EXPECT_EQ(data->authentication_threshold, 256);
}

// The three thresholds differ and are exact in Q8 (0.5 is 128, 0.75 is 192, 0.875 is 224), so two
// swapped fields would show up.
TEST_F(DeepVerifierConfigTest, ReadsEveryFieldAndDerivesQ8Data) {
  // In reverse id order: the order of entries does not matter.
  DeepVerifierConfig* config = Read(Record()
                                        .I8(8, -1)
                                        .I32(7, 12)
                                        .F32(6, 0.875f)
                                        .F32(5, 0.75f)
                                        .I32(4, 3)
                                        .U8(3, kDvectorLast)
                                        .F32(2, 0.5f)
                                        .I64(1, -1234567890123));
  ASSERT_NE(config, nullptr);
  // Checked in the configuration because DeepVerifierData has no counterpart for these two fields.
  EXPECT_EQ(config->OBSOLETE_rewind_frames, 3);
  EXPECT_EQ(config->OBSOLETE_unstacked_rewind_frames, 12);
  DeepVerifierData* data = PopulateDeepVerifierData(config, &arena_);
  ASSERT_NE(data, nullptr);
  // Negative and wider than 32 bits, so a narrowed or unsigned read would not match.
  EXPECT_EQ(data->verifier_id, -1234567890123);
  EXPECT_EQ(data->threshold, 128);
  EXPECT_EQ(data->dvector_type, kDvectorLast);
  EXPECT_EQ(data->adaptation_threshold, 192);
  EXPECT_EQ(data->authentication_threshold, 224);
  EXPECT_EQ(data->max_voice_unlock_impostor_attempts, 255);  // an int8 of -1 read as unsigned
}

// Speaker scores reach 256 at most, so a threshold of 256.0 or more must
// stay out of reach instead of wrapping to a low value.
TEST_F(DeepVerifierConfigTest, ThresholdsAtAndAboveTheTopOfQ8Saturate) {
  // 4096.5 shows the danger: times 256 it is 1048704, whose low 16 bits are 128, the threshold for
  // a score of just 0.5. 255.0 gives 65280 and shows that values under the top are not raised.
  const struct {
    float threshold, adaptation, authentication;
    uint16_t q_threshold, q_adaptation, q_authentication;
  } cases[] = {
      {65535.0f / 256, 256.0f, 300.0f, 65535, 65535, 65535},
      {1e30f, 255.0f, 4096.5f, 65535, 65280, 65535},
  };
  for (const auto& c : cases) {
    DeepVerifierConfig* config =
        Read(Record().F32(2, c.threshold).F32(5, c.adaptation).F32(6, c.authentication));
    ASSERT_NE(config, nullptr);
    DeepVerifierData* data = PopulateDeepVerifierData(config, &arena_);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->threshold, c.q_threshold) << c.threshold;
    EXPECT_EQ(data->adaptation_threshold, c.q_adaptation) << c.adaptation;
    EXPECT_EQ(data->authentication_threshold, c.q_authentication) << c.authentication;
  }
}

TEST_F(DeepVerifierConfigTest, RefusesAMissingThresholdAndUnknownTypes) {
  {
    // Created before Read because here the reader itself prints the refusal.
    StderrCapture capture;
    EXPECT_EQ(Read(Record().I64(1, 4)), nullptr);
    EXPECT_EQ(capture.Take(), "threshold has not been set in DeepVerifierConfig.\n");
  }
  // The three known types, the first unknown one and the largest a uint8 field can hold. The
  // reader accepts them all; PopulateDeepVerifierData is what refuses 3 and 255.
  for (int type : {0, 1, 2, 3, 255}) {
    DeepVerifierConfig* config = Read(Record().F32(2, 0.5f).U8(3, static_cast<uint8_t>(type)));
    ASSERT_NE(config, nullptr);
    // Started after Read, so it holds just what PopulateDeepVerifierData prints, which must be
    // nothing for a known type.
    StderrCapture capture;
    DeepVerifierData* data = PopulateDeepVerifierData(config, &arena_);
    EXPECT_EQ(data != nullptr, type <= 2) << type;
    EXPECT_EQ(capture.Take(), type <= 2 ? std::string()
                                        : "Unknown dvector_type " + std::to_string(type) +
                                              " in DeepVerifierConfig.\n");
  }
}

}  // namespace
}  // namespace osvi
