#include "speech/osvi/frontend/frontend_config_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_testing::AlignedBytes;
using osvi_testing::Bytes;
using osvi_testing::Record;

// Ids 1 and 6 are left out because the reader has defaults for them, 12 and 0. Dropping any of the
// four written here makes the read fail.
Record RequiredFilterbank() {
  Record r;
  r.I32(2, 40).F32(3, 7500.0f).F32(4, 125.0f).I32(5, 1000);
  return r;
}

// Writes just the required entries, ids 1 to 5 and 7. The rest are optional, so a test can append
// one of them, or an unknown id, without creating a duplicate.
Record RequiredFrontend() {
  Record r;
  r.U32(1, 10).U32(2, 25).F32(3, 0.97f).I32(4, 3).I32(5, 1).Inline(7, RequiredFilterbank());
  return r;
}

// Each test gets its own arena, since the framework creates a new fixture object per test. A
// config that a reader places in the arena is valid only until TearDown.
class FrontendConfigReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { InitHeapArena(&arena_); }
  void TearDown() override { FreeArena(&arena_); }

  // Reads the bytes into a record on the stack; returns the status flag.
  int Read(const Bytes& bytes, FrontendConfig* config, size_t* end = nullptr) {
    AlignedBytes aligned(bytes);
    ReadBuffer buffer = aligned.Reader();
    // Starts at a value that is neither 0 nor 1, so a reader that forgets to set the flag fails
    // the callers' checks.
    int ok = -1;
    FrontendConfig* result = ReadFrontendConfig(&buffer, config, &ok, &arena_);
    // Compares two truth values: the result must be null exactly when the flag is 0. Every test
    // that goes through this helper checks that agreement too.
    EXPECT_EQ(result == nullptr, ok == 0);
    if (end != nullptr) *end = buffer.pos;
    return ok;
  }

  MemoryArena arena_;
};

TEST_F(FrontendConfigReaderTest, RequiredFieldsAndDefaults) {
  FrontendConfig c;
  // ASSERT rather than EXPECT, because the fields mean nothing after a failed read.
  ASSERT_EQ(Read(RequiredFrontend().ToBytes(), &c), 1);
  EXPECT_EQ(c.frame_step_ms, 10u);
  EXPECT_EQ(c.frame_size_ms, 25u);
  // Exact comparison is right for the floats here: both sides come from the same float literal,
  // with no arithmetic in between.
  EXPECT_EQ(c.window_preemp, 0.97f);
  EXPECT_EQ(c.stacker_left_context, 3);
  EXPECT_EQ(c.stacker_right_context, 1);
  EXPECT_EQ(c.OBSOLETE_stacker_step, 3);
  // The filterbank record is present but lacks id 1, so this shows that defaults are also filled
  // in inside a partly written nested record.
  EXPECT_EQ(c.filterbank_config.bits_NOT_USED, 12);
  EXPECT_EQ(c.filterbank_config.channels, 40);
  EXPECT_EQ(c.filterbank_config.upper_band_limit, 7500.0f);
  EXPECT_EQ(c.filterbank_config.lower_band_limit, 125.0f);
  EXPECT_EQ(c.filterbank_config.output_scale, 1000);
  EXPECT_EQ(c.filterbank_config.use_sqrt_correction_scale, 0);
  // The records with ids 8, 9 and 11 are absent altogether, yet their structs must hold their own
  // defaults, not just zeros.
  EXPECT_EQ(c.spectral_subtraction_config.smoothing, 0.04f);
  EXPECT_EQ(c.spectral_subtraction_config.min_signal_remaining, 0.05f);
  EXPECT_EQ(c.spectral_subtraction_config.clamping, 0);
  EXPECT_EQ(c.spectral_subtraction_config.smoothing_bits, 0);
  EXPECT_EQ(c.spectral_subtraction_config.alternate_smoothing, 0.0f);
  EXPECT_EQ(c.auto_gain_control_config.enabled, 0);
  EXPECT_EQ(c.auto_gain_control_config.max_signal_gain, 30.0f);
  EXPECT_EQ(c.auto_gain_control_config.max_noise_gain, 10.0f);
  EXPECT_EQ(c.auto_gain_control_config.max_snr, 10);
  EXPECT_EQ(c.auto_gain_control_config.buffer_ms, 100.0f);
  EXPECT_EQ(c.auto_gain_control_config.ramp_step_ms, 10);
  EXPECT_EQ(c.auto_scale_fft_input, 0);
  EXPECT_EQ(c.pcan_auto_gain_control_config.mode, 0);
  EXPECT_EQ(c.pcan_auto_gain_control_config.strength, 0.95f);
  EXPECT_EQ(c.pcan_auto_gain_control_config.offset, 0.001f);
  EXPECT_EQ(c.pcan_auto_gain_control_config.gain_bits, 21);
  EXPECT_EQ(c.apply_log_to_filterbank_output, 1);
}

// Every value with a default is set to something else, such as 13 for the default 12, so an entry
// the reader drops shows up as a wrong value in ExpectFull.
Record FullFrontend() {
  Record bank;
  bank.I32(1, 13).I32(2, 24).F32(3, 3800.0f).F32(4, 60.0f).I32(5, 1200).I32(6, 1);
  Record subtraction;
  // Ids count separately in each record: id 4 is smoothing_bits here but max_snr in the next
  // record. Both are 16-bit entries, unlike their neighbours.
  subtraction.F32(1, 0.1f).F32(2, 0.2f).I32(3, 1).I16(4, 3).F32(5, 0.3f);
  Record agc;
  agc.I32(1, 1).F32(2, 20.0f).F32(3, 5.0f).I16(4, 7).F32(5, 50.0f).I32(6, 5);
  Record pcan;
  pcan.I32(1, 2).F32(2, 0.9f).F32(3, 0.01f).I16(4, 18);
  Record r;
  r.U32(1, 20).U32(2, 32).F32(3, 0.5f).I32(4, 7).I32(5, 2).I32(6, 1).Inline(7, bank)
      .Inline(8, subtraction).Inline(9, agc).I32(10, 1).Inline(11, pcan).I32(12, 0);
  return r;
}

// Shared by the forward, reversed and arena-allocated reads. A value changed in FullFrontend must
// change here and in the reversed record too.
void ExpectFull(const FrontendConfig& c) {
  EXPECT_EQ(c.frame_step_ms, 20u);
  EXPECT_EQ(c.frame_size_ms, 32u);
  EXPECT_EQ(c.window_preemp, 0.5f);
  EXPECT_EQ(c.stacker_left_context, 7);
  EXPECT_EQ(c.stacker_right_context, 2);
  EXPECT_EQ(c.OBSOLETE_stacker_step, 1);
  EXPECT_EQ(c.filterbank_config.bits_NOT_USED, 13);
  EXPECT_EQ(c.filterbank_config.channels, 24);
  EXPECT_EQ(c.filterbank_config.upper_band_limit, 3800.0f);
  EXPECT_EQ(c.filterbank_config.lower_band_limit, 60.0f);
  EXPECT_EQ(c.filterbank_config.output_scale, 1200);
  EXPECT_EQ(c.filterbank_config.use_sqrt_correction_scale, 1);
  EXPECT_EQ(c.spectral_subtraction_config.smoothing, 0.1f);
  EXPECT_EQ(c.spectral_subtraction_config.min_signal_remaining, 0.2f);
  EXPECT_EQ(c.spectral_subtraction_config.clamping, 1);
  EXPECT_EQ(c.spectral_subtraction_config.smoothing_bits, 3);
  EXPECT_EQ(c.spectral_subtraction_config.alternate_smoothing, 0.3f);
  EXPECT_EQ(c.auto_gain_control_config.enabled, 1);
  EXPECT_EQ(c.auto_gain_control_config.max_signal_gain, 20.0f);
  EXPECT_EQ(c.auto_gain_control_config.max_noise_gain, 5.0f);
  EXPECT_EQ(c.auto_gain_control_config.max_snr, 7);
  EXPECT_EQ(c.auto_gain_control_config.buffer_ms, 50.0f);
  EXPECT_EQ(c.auto_gain_control_config.ramp_step_ms, 5);
  EXPECT_EQ(c.auto_scale_fft_input, 1);
  EXPECT_EQ(c.pcan_auto_gain_control_config.mode, 2);
  EXPECT_EQ(c.pcan_auto_gain_control_config.strength, 0.9f);
  EXPECT_EQ(c.pcan_auto_gain_control_config.offset, 0.01f);
  EXPECT_EQ(c.pcan_auto_gain_control_config.gain_bits, 18);
  EXPECT_EQ(c.apply_log_to_filterbank_output, 0);
}

TEST_F(FrontendConfigReaderTest, EveryFieldInAnyOrder) {
  FrontendConfig c;
  const Bytes bytes = FullFrontend().ToBytes();
  size_t end = 0;
  ASSERT_EQ(Read(bytes, &c, &end), 1);
  // The reader must stop exactly at the end of the record, with nothing left over.
  EXPECT_EQ(end, bytes.size());
  ExpectFull(c);

  // The same entries backwards.
  Record bank;
  // Order is reversed at both levels, inside the nested records and among the outer entries, so
  // neither reader may rely on ascending ids.
  bank.I32(6, 1).I32(5, 1200).F32(4, 60.0f).F32(3, 3800.0f).I32(2, 24).I32(1, 13);
  Record subtraction;
  subtraction.F32(5, 0.3f).I16(4, 3).I32(3, 1).F32(2, 0.2f).F32(1, 0.1f);
  Record agc;
  agc.I32(6, 5).F32(5, 50.0f).I16(4, 7).F32(3, 5.0f).F32(2, 20.0f).I32(1, 1);
  Record pcan;
  pcan.I16(4, 18).F32(3, 0.01f).F32(2, 0.9f).I32(1, 2);
  Record r;
  r.I32(12, 0).Inline(11, pcan).I32(10, 1).Inline(9, agc).Inline(8, subtraction).Inline(7, bank)
      .I32(6, 1).I32(5, 2).I32(4, 7).F32(3, 0.5f).U32(2, 32).U32(1, 20);
  // A fresh struct, so values from the first read cannot satisfy the checks.
  FrontendConfig reversed;
  ASSERT_EQ(Read(r.ToBytes(), &reversed), 1);
  ExpectFull(reversed);
}

TEST_F(FrontendConfigReaderTest, AllocatesTheRecordWhenNoneIsGiven) {
  AlignedBytes aligned(FullFrontend().ToBytes());
  ReadBuffer buffer = aligned.Reader();
  int ok = 0;
  // With no record given, the reader takes one from the arena. TearDown releases it, so the test
  // must not delete it.
  FrontendConfig* c = ReadFrontendConfig(&buffer, nullptr, &ok, &arena_);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(ok, 1);
  ExpectFull(*c);
}

TEST_F(FrontendConfigReaderTest, NestedReadersStandAlone) {
  int ok = 0;
  {
    // These three records have no required fields, so empty input is valid and yields the
    // defaults. One default per struct is enough, as the rest are checked above.
    AlignedBytes empty(Bytes{});
    ReadBuffer buffer = empty.Reader();
    SpectralSubtractionConfig s;
    ASSERT_EQ(ReadSpectralSubtractionConfig(&buffer, &s, &ok, &arena_), &s);
    EXPECT_EQ(s.smoothing, 0.04f);
    // Taken anew for each record, because reading moves the buffer's position.
    buffer = empty.Reader();
    AutoGainControlConfig a;
    ASSERT_EQ(ReadAutoGainControlConfig(&buffer, &a, &ok, &arena_), &a);
    EXPECT_EQ(a.buffer_ms, 100.0f);
    buffer = empty.Reader();
    PcanAutoGainControlConfig p;
    ASSERT_EQ(ReadPcanAutoGainControlConfig(&buffer, &p, &ok, &arena_), &p);
    EXPECT_EQ(p.gain_bits, 21);
  }
  // The filterbank has required fields, so it cannot be read from empty input like the others.
  AlignedBytes bank(RequiredFilterbank().ToBytes());
  ReadBuffer buffer = bank.Reader();
  FilterbankConfig f;
  ASSERT_EQ(ReadFilterbankConfig(&buffer, &f, &ok, &arena_), &f);
  EXPECT_EQ(f.channels, 40);
}

TEST_F(FrontendConfigReaderTest, MissingRequiredFields) {
  struct Case {
    int drop;  // the frontend field id left out
    std::string message;
  };
  // Id 6 and ids 8 to 12 are missing from the table because leaving them out is no error.
  const Case cases[] = {
      {1, "frame_step_ms has not been set in FrontendConfig.\n"},
      {2, "frame_size_ms has not been set in FrontendConfig.\n"},
      {3, "window_preemp has not been set in FrontendConfig.\n"},
      {4, "stacker_left_context has not been set in FrontendConfig.\n"},
      {5, "stacker_right_context has not been set in FrontendConfig.\n"},
      {7, "filterbank_config has not been set in FrontendConfig.\n"},
  };
  for (const Case& c : cases) {
    Record r;
    if (c.drop != 1) r.U32(1, 10);
    if (c.drop != 2) r.U32(2, 25);
    if (c.drop != 3) r.F32(3, 0.97f);
    if (c.drop != 4) r.I32(4, 3);
    if (c.drop != 5) r.I32(5, 1);
    if (c.drop != 7) r.Inline(7, RequiredFilterbank());
    FrontendConfig config;
    // Made anew for each case, so the comparison below sees only this read's output and also fails
    // on extra lines.
    osvi_testing::StderrCapture capture;
    EXPECT_EQ(Read(r.ToBytes(), &config), 0) << c.drop;
    EXPECT_EQ(capture.Take(), c.message);
  }
}

TEST_F(FrontendConfigReaderTest, MissingRequiredFilterbankFields) {
  // Indexed by drop - 2, so the order must follow the ids: drop 4 picks names[2],
  // lower_band_limit.
  const char* names[] = {"channels", "upper_band_limit", "lower_band_limit", "output_scale"};
  for (int drop = 2; drop <= 5; ++drop) {
    Record bank;
    if (drop != 2) bank.I32(2, 40);
    if (drop != 3) bank.F32(3, 7500.0f);
    if (drop != 4) bank.F32(4, 125.0f);
    if (drop != 5) bank.I32(5, 1000);
    Record r;
    r.U32(1, 10).U32(2, 25).F32(3, 0.97f).I32(4, 3).I32(5, 1).Inline(7, bank);
    FrontendConfig config;
    osvi_testing::StderrCapture capture;
    EXPECT_EQ(Read(r.ToBytes(), &config), 0);
    // The inner reader names the missing field first, then the outer one adds which of its fields
    // failed.
    EXPECT_EQ(capture.Take(), std::string(names[drop - 2]) +
                                  " has not been set in FilterbankConfig.\n"
                                  "Failed to read FrontendConfig.filterbank_config\n");
  }
}

TEST_F(FrontendConfigReaderTest, UnknownFieldIds) {
  Record r = RequiredFrontend();
  // 13 is the first id after the last known one, 12.
  r.I32(13, 0);
  FrontendConfig config;
  osvi_testing::StderrCapture capture;
  EXPECT_EQ(Read(r.ToBytes(), &config), 0);
  EXPECT_EQ(capture.Take(), "Unknown field id 13 in FrontendConfig\n");

  Record pcan;
  pcan.I32(5, 1);
  Record nested = RequiredFrontend();
  nested.Inline(11, pcan);
  EXPECT_EQ(Read(nested.ToBytes(), &config), 0);
  // Holds only if the earlier Take emptied the capture; otherwise the message about id 13 would
  // still be in front.
  EXPECT_EQ(capture.Take(),
            "Unknown field id 5 in PcanAutoGainControlConfig\n"
            "Failed to read FrontendConfig.pcan_auto_gain_control_config\n");
}

TEST_F(FrontendConfigReaderTest, EveryTruncationFailsCleanly) {
  const Bytes bytes = FullFrontend().ToBytes();
  osvi_testing::StderrCapture capture;
  // Stops one short of the full size, since the whole record is valid. The empty prefix is
  // included.
  for (size_t n = 0; n < bytes.size(); ++n) {
    FrontendConfig config;
    EXPECT_EQ(Read(osvi_testing::Prefix(bytes, n), &config), 0) << n;
    // A refusal without any message counts as a failure too.
    EXPECT_FALSE(capture.Take().empty()) << n;
  }
}

// A read record written back in the entry order and with the types of
// FullFrontend, every field present.
Record Rewritten(const FrontendConfig& c) {
  const FilterbankConfig& f = c.filterbank_config;
  Record bank;
  bank.I32(1, f.bits_NOT_USED).I32(2, f.channels).F32(3, f.upper_band_limit)
      .F32(4, f.lower_band_limit).I32(5, f.output_scale).I32(6, f.use_sqrt_correction_scale);
  const SpectralSubtractionConfig& s = c.spectral_subtraction_config;
  Record subtraction;
  subtraction.F32(1, s.smoothing).F32(2, s.min_signal_remaining).I32(3, s.clamping)
      .I16(4, s.smoothing_bits).F32(5, s.alternate_smoothing);
  const AutoGainControlConfig& a = c.auto_gain_control_config;
  Record agc;
  agc.I32(1, a.enabled).F32(2, a.max_signal_gain).F32(3, a.max_noise_gain).I16(4, a.max_snr)
      .F32(5, a.buffer_ms).I32(6, a.ramp_step_ms);
  const PcanAutoGainControlConfig& p = c.pcan_auto_gain_control_config;
  Record pcan;
  pcan.I32(1, p.mode).F32(2, p.strength).F32(3, p.offset).I16(4, p.gain_bits);
  Record r;
  r.U32(1, c.frame_step_ms).U32(2, c.frame_size_ms).F32(3, c.window_preemp)
      .I32(4, c.stacker_left_context).I32(5, c.stacker_right_context)
      .I32(6, c.OBSOLETE_stacker_step).Inline(7, bank).Inline(8, subtraction).Inline(9, agc)
      .I32(10, c.auto_scale_fft_input).Inline(11, pcan).I32(12, c.apply_log_to_filterbank_output);
  return r;
}

// Where each field lies in the record (offset, size), in declaration order;
// the padding between fields is left out.
struct FieldSpan {
  size_t offset, size;
};
std::vector<FieldSpan> FieldSpans() {
  static const FrontendConfig c = {};
  std::vector<FieldSpan> spans;
  auto add = [&spans](const auto& field) {
    spans.push_back({static_cast<size_t>(reinterpret_cast<const uint8_t*>(&field) -
                                         reinterpret_cast<const uint8_t*>(&c)),
                     sizeof(field)});
  };
  add(c.frame_step_ms), add(c.frame_size_ms), add(c.window_preemp);
  add(c.stacker_left_context), add(c.stacker_right_context), add(c.OBSOLETE_stacker_step);
  const FilterbankConfig& f = c.filterbank_config;
  add(f.bits_NOT_USED), add(f.channels), add(f.upper_band_limit), add(f.lower_band_limit);
  add(f.output_scale), add(f.use_sqrt_correction_scale);
  const SpectralSubtractionConfig& s = c.spectral_subtraction_config;
  add(s.smoothing), add(s.min_signal_remaining), add(s.clamping), add(s.smoothing_bits);
  add(s.alternate_smoothing);
  const AutoGainControlConfig& a = c.auto_gain_control_config;
  add(a.enabled), add(a.max_signal_gain), add(a.max_noise_gain), add(a.max_snr);
  add(a.buffer_ms), add(a.ramp_step_ms);
  add(c.auto_scale_fft_input);
  const PcanAutoGainControlConfig& p = c.pcan_auto_gain_control_config;
  add(p.mode), add(p.strength), add(p.offset), add(p.gain_bits);
  add(c.apply_log_to_filterbank_output);
  return spans;
}

const uint8_t* FieldOf(const FrontendConfig& c, const FieldSpan& span) {
  return reinterpret_cast<const uint8_t*>(&c) + span.offset;
}

bool SameField(const FrontendConfig& a, const FrontendConfig& b, const FieldSpan& span) {
  return std::memcmp(FieldOf(a, span), FieldOf(b, span), span.size) == 0;
}

// The field's bytes occur somewhere in the file: the reader took the value
// from it and from nowhere else.
bool ReadFromFile(const FrontendConfig& c, const FieldSpan& span, const Bytes& file) {
  const uint8_t* field = FieldOf(c, span);
  return std::search(file.begin(), file.end(), field, field + span.size) != file.end();
}

// The offsets of the written record that hold field values rather than
// counts or ids: those that change when one field has all its bits flipped.
std::vector<bool> ValueOffsets(const FrontendConfig& config) {
  const Bytes written = Rewritten(config).ToBytes();
  std::vector<bool> value(written.size(), false);
  for (const FieldSpan& span : FieldSpans()) {
    FrontendConfig flipped = config;
    uint8_t* field = reinterpret_cast<uint8_t*>(&flipped) + span.offset;
    for (size_t k = 0; k < span.size; ++k) field[k] ^= 0xff;
    const Bytes changed = Rewritten(flipped).ToBytes();
    for (size_t i = 0; i < written.size(); ++i) {
      if (changed[i] != written[i]) value[i] = true;
    }
  }
  return value;
}

// A changed value byte must read into its field exactly: the record written
// back is the changed file. A changed count or id may still read (an entry
// taken for another of the same width, a record read twice, a record cut
// short whose last entries go to the record around it), but then only as a
// record whose every field holds its original value, its default or a value
// found in the changed file. Every refusal leaves a line on standard error
// and nothing allocated.
TEST_F(FrontendConfigReaderTest, EveryOneByteChangeReadsExactlyOrIsRefusedCleanly) {
  const Bytes bytes = FullFrontend().ToBytes();
  FrontendConfig full;
  ASSERT_EQ(Read(bytes, &full), 1);
  ASSERT_EQ(Rewritten(full).ToBytes(), bytes);
  Record required;
  required.U32(1, 20).U32(2, 32).F32(3, 0.5f).I32(4, 7).I32(5, 2).Inline(
      7, Record().I32(2, 24).F32(3, 3800.0f).F32(4, 60.0f).I32(5, 1200));
  FrontendConfig defaults;
  ASSERT_EQ(Read(required.ToBytes(), &defaults), 1);
  const std::vector<bool> is_value = ValueOffsets(full);
  const auto values = std::count(is_value.begin(), is_value.end(), true);
  ASSERT_GT(values, 0);
  ASSERT_LT(values, static_cast<long>(bytes.size()));

  osvi_testing::StderrCapture capture;
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (uint8_t mask : {0x01, 0x80, 0xff}) {
      SCOPED_TRACE(testing::Message() << "byte " << i << " ^ " << int{mask});
      const Bytes changed = osvi_testing::CorruptByte(bytes, i, mask);
      FrontendConfig config;
      const size_t used_before = arena_.used;
      size_t end = 0;
      const int ok = Read(changed, &config, &end);
      const std::string errors = capture.Take();
      EXPECT_EQ(arena_.used, used_before);
      if (is_value[i]) {
        ASSERT_EQ(ok, 1) << errors;
        EXPECT_EQ(errors, "");
        EXPECT_EQ(Rewritten(config).ToBytes(), changed);
        continue;
      }
      if (ok == 0) {
        EXPECT_TRUE(!errors.empty() && errors.back() == '\n') << errors;
        continue;
      }
      EXPECT_EQ(errors, "");
      EXPECT_LE(end, changed.size());
      for (const FieldSpan& span : FieldSpans()) {
        EXPECT_TRUE(SameField(config, full, span) || SameField(config, defaults, span) ||
                    ReadFromFile(config, span, changed))
            << "field at offset " << span.offset;
      }
    }
  }
}

}  // namespace
}  // namespace osvi
