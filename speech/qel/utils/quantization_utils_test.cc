#include "speech/qel/utils/quantization_utils.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/lcg.h"
#include "speech/qel/utils/kernel_forms_test_util.h"
#include "speech/qel/utils/quantization_params.h"
#include "speech/qel/utils/saturating_convert.h"

namespace qel {
namespace {

using qel_testing::AvailableForms;
using qel_testing::FormName;
using qel_testing::KernelForm;
using qel_testing::ScopedKernelForm;
using ::testing::HasSubstr;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The plain build and the NEON build's copy, which must behave the same.
struct Build {
  const char* name;
  const char* file;  // the source file named in fatal log lines
  decltype(&qel::QuantizeToUint8) quantize;
  decltype(&qel::DequantizeFromUint8) dequantize;
  decltype(&qel::PercentileRange) percentile_range;
};
const Build kBuilds[] = {
    {"plain build", "quantization_utils.cc:", qel::QuantizeToUint8, qel::DequantizeFromUint8,
     qel::PercentileRange},
    {"NEON build", "quantization_utils_neon.cc:", qel::neon::QuantizeToUint8,
     qel::neon::DequantizeFromUint8, qel::neon::PercentileRange},
};

TEST(SaturatingConvertTest, FollowsTheArmRules) {
  const struct {
    float in;
    int32_t out;
  } cases[] = {
      {0.0f, 0},
      {-0.0f, 0},
      {2.9f, 2},
      {-2.9f, -2},
      {2147483520.0f, 2147483520},
      {2147483648.0f, INT32_MAX},
      {1e30f, INT32_MAX},
      {kInf, INT32_MAX},
      {-2147483648.0f, INT32_MIN},
      {-1e30f, INT32_MIN},
      {-kInf, INT32_MIN},
      {kNaN, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SaturatingFloatToInt32(c.in), c.out) << c.in;
}

TEST(QuantizationParamsTest, ScaleAndOffsetOfARange) {
  const QuantizationParams unit = QuantizationParamsForRange(-1.0f, 1.0f);
  EXPECT_EQ(unit.range, 2.0f);
  EXPECT_EQ(unit.scale, 127.5f);
  EXPECT_EQ(unit.offset, -128);  // roundf(-127.5), halves away from zero

  // A zero range becomes -0.1 (computed in double), so the scale is negative.
  const QuantizationParams flat = QuantizationParamsForRange(0.3f, 0.3f);
  EXPECT_EQ(flat.range, static_cast<float>(0.0 - 0.1));
  EXPECT_EQ(flat.scale, 255.0f / static_cast<float>(-0.1));
  EXPECT_EQ(flat.offset, static_cast<int32_t>(roundf(0.3f * flat.scale)));

  // A range of one ulp of a large value: the rounded product is far outside
  // int32 and saturates as on ARM (a plain cast would be undefined).
  EXPECT_EQ(QuantizationParamsForRange(1e30f, std::nextafter(1e30f, kInf)).offset, INT32_MAX);
  EXPECT_EQ(QuantizationParamsForRange(-1e30f, std::nextafter(-1e30f, 0.0f)).offset, INT32_MIN);
  EXPECT_EQ(QuantizationParamsForRange(kNaN, 1.0f).offset, 0);
}

TEST(QuantizeToUint8Test, TableOfRangesAndValues) {
  const struct {
    float min, max, x;
    uint8_t byte;
  } cases[] = {
      {-1, 1, -1, 0},
      {-1, 1, 0, 128},
      {-1, 1, 1, 255},  // 256 clamps
      {-1, 1, 0.5f, 192},
      {-1, 1, -2, 0},
      {-1, 1, 2, 255},
      // Scale 1: halves round away from zero.
      {0, 255, 2.5f, 3},
      {0, 255, 0.5f, 1},
      {0, 255, -0.5f, 0},
      {-128, 127, -0.5f, 127},
      {-128, 127, 0.5f, 129},
      {-128, 127, 126.5f, 255},
      // A zero range: the value itself and anything above give 0.
      {0.3f, 0.3f, 0.3f, 0},
      {0.3f, 0.3f, 5.0f, 0},
      {-2, -2, -2, 0},
      // No number: NaN gives 0, infinities clamp.
      {-1, 1, kNaN, 0},
      {-1, 1, kInf, 255},
      {-1, 1, -kInf, 0},
  };
  for (const Build& build : kBuilds) {
    for (const auto& c : cases) {
      uint8_t out = 77;
      build.quantize(&c.x, 1, &out, c.min, c.max);
      EXPECT_EQ(out, c.byte) << build.name << " (" << c.min << ", " << c.max << ") " << c.x;
    }
  }
}

TEST(QuantizeToUint8Test, NoCountWritesNothing) {
  const float values[2] = {0.5f, 0.25f};
  for (const Build& build : kBuilds) {
    for (int count : {0, -1}) {
      uint8_t out[2] = {77, 77};
      build.quantize(values, count, out, -1, 1);
      EXPECT_EQ(out[0], 77);
      float back[2] = {-7.0f, -7.0f};
      build.dequantize(out, count, -1, 1, back);
      EXPECT_EQ(back[0], -7.0f);
    }
  }
}

TEST(DequantizeFromUint8Test, ExactFormulaAndRoundTrip) {
  osvi_testing::Lcg lcg(7);
  const float ranges[][2] = {{-1, 1}, {0, 255}, {-3.5f, 0.25f}, {10, 1000}};
  for (const Build& build : kBuilds) {
    for (const auto& range : ranges) {
      SCOPED_TRACE(std::string(build.name) + " (" + std::to_string(range[0]) + ", " +
                   std::to_string(range[1]) + ")");
      const QuantizationParams q = QuantizationParamsForRange(range[0], range[1]);
      std::vector<uint8_t> bytes(256);
      for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i);
      std::vector<float> back(256);
      build.dequantize(bytes.data(), 256, range[0], range[1], back.data());
      for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(back[i], static_cast<float>(q.offset + i) / q.scale) << i;
      }
      // Values a step inside the range come back within half a step.
      std::vector<float> values(100);
      const float step = 1.0f / q.scale;
      for (float& x : values) {
        x = range[0] + step + (range[1] - range[0] - 2 * step) * (lcg.Below(1 << 20) / 1048576.0f);
      }
      std::vector<uint8_t> quantized(100);
      build.quantize(values.data(), 100, quantized.data(), range[0], range[1]);
      build.dequantize(quantized.data(), 100, range[0], range[1], back.data());
      for (int i = 0; i < 100; ++i) {
        EXPECT_NEAR(back[i], values[i], 0.5f * step * 1.0001f + 4 * FLT_EPSILON * range[1]);
      }
    }
  }
}

TEST(DequantizeFromUint8Test, ZeroRangeGivesBackTheValue) {
  for (const Build& build : kBuilds) {
    for (float c : {0.3f, -2.0f, 0.0f, 17.25f}) {
      uint8_t q = 0;
      build.quantize(&c, 1, &q, c, c);
      EXPECT_EQ(q, 0);
      float back = kNaN;
      build.dequantize(&q, 1, c, c, &back);
      // Half a step of 1 / 2550, plus the rounding of the division.
      EXPECT_NEAR(back, c, 0.5f / 2550.0f + 4 * FLT_EPSILON * std::fabs(c))
          << build.name << " " << c;
    }
  }
}

// ----------------------------------------------------------- PercentileRange

struct Batch {
  std::vector<float> data;
  std::vector<int32_t> active;
  int size() const { return static_cast<int>(data.size()); }
  int batch_size() const { return static_cast<int>(active.size()); }
};

struct RangeResult {
  float min = 0, max = 0;
  std::vector<uint8_t> bytes;
};

RangeResult RunPercentileRange(const Build& build, const Batch& batch, float percentile) {
  RangeResult r;
  r.bytes.assign(batch.data.size(), 0xAA);
  build.percentile_range(batch.data.data(), batch.size(), percentile, batch.batch_size(),
                         batch.active.data(), r.bytes.data(), &r.min, &r.max);
  return r;
}

// Active entries hold their quantized bytes, inactive ones zeros.
void ExpectBytesQuantizedWith(const Build& build, const Batch& batch, const RangeResult& r) {
  const int n = batch.size() / batch.batch_size();
  for (int b = 0; b < batch.batch_size(); ++b) {
    std::vector<uint8_t> expected(n, 0);
    if (batch.active[b] != 0) build.quantize(&batch.data[b * n], n, expected.data(), r.min, r.max);
    EXPECT_EQ(std::vector<uint8_t>(r.bytes.begin() + b * n, r.bytes.begin() + (b + 1) * n),
              expected)
        << "entry " << b;
  }
}

// Three entries of five values; inactive entries hold values that would
// dominate any range.
Batch ThreeEntries(std::vector<int32_t> active) {
  Batch batch;
  batch.data = {0.5f,  -1.25f, 3.0f, 0.0f,  2.0f,    // entry 0: [-1.25, 3]
                -4.0f, 1.0f,   1.5f, 0.25f, -0.5f,   // entry 1: [-4, 1.5]
                7.0f,  6.5f,   6.0f, 5.0f,  6.25f};  // entry 2: [5, 7]
  batch.active = std::move(active);
  for (int b = 0; b < 3; ++b) {
    if (batch.active[b] != 0) continue;
    const float junk[5] = {1e30f, -1e30f, kNaN, kInf, -kInf};
    for (int i = 0; i < 5; ++i) batch.data[b * 5 + i] = junk[i];
  }
  return batch;
}

TEST(PercentileRangeTest, FullRangeOverTheActiveEntries) {
  const struct {
    std::vector<int32_t> active;
    float min, max;
  } cases[] = {
      {{1, 1, 1}, -4.0f, 7.0f},  {{1, 0, 0}, -1.25f, 3.0f}, {{0, 1, 0}, -4.0f, 1.5f},
      {{1, 0, 1}, -1.25f, 7.0f}, {{0, 7, -1}, -4.0f, 7.0f},  // any nonzero flag is active
  };
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    for (const Build& build : kBuilds) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(FormName(form)) + " " + build.name + " active " +
                     std::to_string(c.active[0]) + std::to_string(c.active[1]) +
                     std::to_string(c.active[2]));
        const Batch batch = ThreeEntries(c.active);
        const RangeResult r = RunPercentileRange(build, batch, 100.0f);
        EXPECT_EQ(r.min, c.min);
        EXPECT_EQ(r.max, c.max);
        ExpectBytesQuantizedWith(build, batch, r);
      }
    }
  }
}

TEST(PercentileRangeTest, NoActiveEntryGivesTheStartingRangeAndZeros) {
  for (const Build& build : kBuilds) {
    // Percentile 100 takes the full range; 50 the trimmed one, which has no
    // value to start from and answers the same.
    for (float percentile : {100.0f, 50.0f}) {
      SCOPED_TRACE(std::string(build.name) + " percentile " + std::to_string(percentile));
      const Batch batch = ThreeEntries({0, 0, 0});
      const RangeResult r = RunPercentileRange(build, batch, percentile);
      EXPECT_EQ(r.min, FLT_MAX);
      EXPECT_EQ(r.max, -FLT_MAX);
      EXPECT_EQ(r.bytes, std::vector<uint8_t>(15, 0));
    }
  }
}

// Entry 0 {1, 2, 3, 10} (mean 4) and entry 2 {0, 0, 0, 8} (mean 2) centre
// at 3; their deviations sorted by magnitude are 0, -1, -2, -3, -3, -3, 5,
// 7. Entry 1 is inactive and ignored.
TEST(PercentileRangeTest, TrimmedRangeKeepsTheShareNearestTheCentre) {
  Batch batch;
  batch.data = {1, 2, 3, 10, kNaN, 1e30f, -1e30f, 0, 0, 0, 0, 8};
  batch.active = {1, 0, 1};
  const struct {
    float percentile, min, max;
  } cases[] = {
      {10, 3, 3},     // share 0: only the first deviation counts
      {12.5f, 3, 3},  // share 1
      {50, 0, 3},     // 0, -1, -2, -3
      {80, 0, 3},     // share 6.4 truncated: the three -3s
      {90, 0, 8},     // share 7 takes the 5
      {99, 0, 8},     // still 7 (7.92 truncated)
  };
  for (KernelForm form : AvailableForms()) {
    ScopedKernelForm scoped(form);
    for (const Build& build : kBuilds) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(FormName(form)) + " " + build.name + " percentile " +
                     std::to_string(c.percentile));
        const RangeResult r = RunPercentileRange(build, batch, c.percentile);
        EXPECT_EQ(r.min, c.min);
        EXPECT_EQ(r.max, c.max);
        ExpectBytesQuantizedWith(build, batch, r);
      }
    }
  }
}

// A batch of `size` values between -1 and 1, the last one an outlier of 100.
Batch SpreadWithOutlier(int size) {
  Batch batch;
  batch.data.resize(size);
  for (int i = 0; i < size; ++i) batch.data[i] = static_cast<float>(i % 2001 - 1000) / 1000.0f;
  batch.data[size - 1] = 100.0f;
  batch.active = {1};
  return batch;
}

// Up to 671088 values the float test of the percentile share holds and the
// range is the full one; at 671089 it rounds below the size, the trimmed
// range leaves out the value farthest from the centre and the outlier
// clamps to 255.
TEST(PercentileRangeTest, LargeBatchesTakeTheTrimmedRange) {
  for (const Build& build : kBuilds) {
    SCOPED_TRACE(build.name);
    const Batch full = SpreadWithOutlier(671088);
    const RangeResult f = RunPercentileRange(build, full, 100.0f);
    EXPECT_EQ(f.min, -1.0f);
    EXPECT_EQ(f.max, 100.0f);
    EXPECT_EQ(f.bytes.back(), 255);

    const Batch trimmed = SpreadWithOutlier(671089);
    const RangeResult t = RunPercentileRange(build, trimmed, 100.0f);
    EXPECT_NEAR(t.min, -1.0f, 1e-6f);
    EXPECT_NEAR(t.max, 1.0f, 1e-6f);
    EXPECT_EQ(t.bytes.back(), 255);
    const std::vector<uint8_t> head(t.bytes.begin(), t.bytes.end() - 1);
    std::vector<uint8_t> expected(head.size());
    build.quantize(trimmed.data.data(), static_cast<int>(head.size()), expected.data(), t.min,
                   t.max);
    EXPECT_EQ(head, expected);
  }
}

#if !defined(__arm__)
// From 10737419 values the float share rounds above the count (10737420);
// the share is held to the count, so every value counts, the outlier
// included, and no read passes the end of the list. Native builds only: the
// sort of ten million values is too slow under emulation.
TEST(PercentileRangeTest, ShareNeverExceedsTheCount) {
  const Batch batch = SpreadWithOutlier(10737419);
  ASSERT_GT(static_cast<float>(batch.size()) * 100.0f / 100.0f, static_cast<float>(batch.size()));
  const RangeResult r = RunPercentileRange(kBuilds[0], batch, 100.0f);
  EXPECT_NEAR(r.min, -1.0f, 1e-5f);
  EXPECT_NEAR(r.max, 100.0f, 1e-4f);
}
#endif

TEST(PercentileRangeDeathTest, ChecksItsArgumentsInOrder) {
  std::vector<float> data(8, 0.5f);
  std::vector<int32_t> active(4, 1);
  std::vector<uint8_t> out(8);
  float lo, hi;
  const struct {
    int size;
    float percentile;
    int batch_size;
    const char* text;
  } cases[] = {
      {8, 100, 0, "Check failed: batch_size > 0 "},
      {0, 0, -2, "Check failed: batch_size > 0 "},
      {7, 0, 2, "Check failed: size % batch_size == 0 "},
      {0, 100, 1, "Check failed: size > 0 "},
      {-4, 100, 2, "Check failed: size > 0 "},
      {8, 0, 2, "Check failed: percentile_in_range > 0 "},
      {8, -5, 2, "Check failed: percentile_in_range > 0 "},
      {8, kNaN, 2, "Check failed: percentile_in_range > 0 "},
      {8, 150, 2, "Check failed: percentile_in_range <= 100 "},
      {8, 100.001f, 2, "Check failed: percentile_in_range <= 100 "},
  };
  for (const Build& build : kBuilds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(build.name) + " " + c.text);
      EXPECT_DEATH(build.percentile_range(data.data(), c.size, c.percentile, c.batch_size,
                                          active.data(), out.data(), &lo, &hi),
                   ::testing::AllOf(HasSubstr(build.file), HasSubstr(c.text)));
    }
  }
}

}  // namespace
}  // namespace qel
