/*
 * Tests the configuration readers on records built in memory with the Record writer. Most tests go
 * through the fixture's Read, which parses the bytes as a whole configuration and leaves the
 * status in ok_ and the printed messages in messages_ for the test to compare. They cover
 * defaults, field order, the eraser union and its failures, and a truncated record; the last test
 * calls a nested reader directly with storage of its own.
 */
#include "speech/osvi/echo_canceller/config_reader.h"

#include <memory>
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

// Holds the arena that owns the records read, so a configuration returned by Read stays valid
// until TearDown frees the arena.
class ConfigReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { InitHeapArena(&arena_); }
  void TearDown() override { FreeArena(&arena_); }

  // Reads `bytes` as a whole configuration; the messages go to `messages`.
  const EchoCancellerConfig* Read(const Bytes& bytes) {
    // The bytes are kept until the test ends, since the result is used after Read returns. The
    // unique_ptr keeps each copy at a fixed address while the vector grows.
    copies_.emplace_back(new AlignedBytes(bytes));
    ReadBuffer reader = copies_.back()->Reader();
    osvi_testing::StderrCapture capture;
    // A null config makes the reader allocate the record from the arena.
    const EchoCancellerConfig* config = ReadEchoCancellerConfig(&reader, nullptr, &ok_, &arena_);
    messages_ = capture.Take();
    return config;
  }

  // Wraps an eraser record as field 2 of the configuration; the aligner and the buffer history are
  // left to their defaults.
  static Bytes WithEraser(const Record& eraser) { return Record().Inline(2, eraser).ToBytes(); }

  MemoryArena arena_;
  std::vector<std::unique_ptr<AlignedBytes>> copies_;
  // Starts at a value the readers do not report, so a status that was not written shows up as
  // neither 1 nor 0.
  int ok_ = -1;
  std::string messages_;
};

void ExpectDefaultSubband(const SubbandEraserConfig& subband) {
  EXPECT_EQ(subband.cross_correlation_config.max_lag, 3);
  EXPECT_FLOAT_EQ(subband.cross_correlation_config.forgetting_factor, 0.97f);
  EXPECT_EQ(subband.predictor_order, 3);
  EXPECT_EQ(subband.update_rate, 25);
  EXPECT_EQ(subband.threshold, 0.0f);
}

TEST_F(ConfigReaderTest, EmptyRecordGivesEveryDefault) {
  // An empty record may be a single zero byte or no bytes at all; both must give the same defaults
  // without printing anything.
  for (const Bytes& bytes : {Bytes{0}, Bytes{}}) {
    const EchoCancellerConfig* config = Read(bytes);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(ok_, 1);
    EXPECT_EQ(messages_, "");
    const AlignerConfig& aligner = config->aligner_config;
    EXPECT_EQ(aligner.min_reference_signal_ms, 1200);
    EXPECT_EQ(aligner.max_reference_signal_ms, 1200);
    EXPECT_EQ(aligner.min_mixed_signal_ms, 900);
    EXPECT_EQ(aligner.max_mixed_signal_ms, 900);
    EXPECT_FLOAT_EQ(aligner.latch_threshold, 0.14f);
    EXPECT_EQ(aligner.signal_step_ms, 100);
    EXPECT_EQ(aligner.slide_reference_signal, 0);
    const EraserConfig& eraser = config->eraser_config;
    EXPECT_EQ(eraser.support_ms, 128);
    EXPECT_EQ(eraser.frequency_smoothing_iterations, 3);
    EXPECT_EQ(eraser.eraser_type, kProjectionEraser);
    // This union member may be read because the default type selects it.
    EXPECT_EQ(eraser.additional_config.empty_struct.empty_field, 0);
    EXPECT_EQ(config->sample_buffer_history_ms, 64);
  }
}

TEST_F(ConfigReaderTest, EveryFieldIsReadInAnyOrder) {
  Record subband;
  // The ids come as 3, 1, 2, 4 and, in the nested record, 2, 1. Each value differs from its
  // default, so a field that was skipped would be noticed.
  subband.I32(3, 7).Inline(1, Record().F32(2, 0.5f).I32(1, 5)).I16(2, 2).F32(4, 0.25f);
  Record eraser;
  // The order is free except that the type, field 3, must precede the union, field 4, which needs
  // it to choose its record.
  eraser.U8(3, kLpcEraser).Union(4, Record().Inline(2, subband)).I32(2, 1).I32(1, 64);
  Record aligner;
  aligner.I32(7, 1).I32(6, 50).F32(5, 0.5f).I32(4, 800).I32(3, 700).I32(2, 2000).I32(1, 1500);
  const EchoCancellerConfig* config =
      Read(Record().I32(3, 32).Inline(2, eraser).Inline(1, aligner).ToBytes());
  ASSERT_NE(config, nullptr) << messages_;
  const AlignerConfig& a = config->aligner_config;
  EXPECT_EQ(a.min_reference_signal_ms, 1500);
  EXPECT_EQ(a.max_reference_signal_ms, 2000);
  EXPECT_EQ(a.min_mixed_signal_ms, 700);
  EXPECT_EQ(a.max_mixed_signal_ms, 800);
  // 0.5 and 0.25 are exact in binary, so plain equality works; the defaults 0.14 and 0.97 are not,
  // and are compared with EXPECT_FLOAT_EQ.
  EXPECT_EQ(a.latch_threshold, 0.5f);
  EXPECT_EQ(a.signal_step_ms, 50);
  EXPECT_EQ(a.slide_reference_signal, 1);
  const EraserConfig& e = config->eraser_config;
  EXPECT_EQ(e.support_ms, 64);
  EXPECT_EQ(e.frequency_smoothing_iterations, 1);
  EXPECT_EQ(e.eraser_type, kLpcEraser);
  const SubbandEraserConfig& s = e.additional_config.lpc_eraser_config.subband_eraser_config;
  EXPECT_EQ(s.cross_correlation_config.max_lag, 5);
  EXPECT_EQ(s.cross_correlation_config.forgetting_factor, 0.5f);
  EXPECT_EQ(s.predictor_order, 2);
  EXPECT_EQ(s.update_rate, 7);
  EXPECT_EQ(s.threshold, 0.25f);
  EXPECT_EQ(config->sample_buffer_history_ms, 32);
}

TEST_F(ConfigReaderTest, LpcEraserWithAnEmptySubbandRecordTakesItsDefaults) {
  // Writing the subband record with no fields satisfies the requirement that it be present, and
  // its values then come from the defaults.
  const EchoCancellerConfig* config =
      Read(WithEraser(Record().U8(3, kLpcEraser).Union(4, Record().Inline(2, Record()))));
  ASSERT_NE(config, nullptr) << messages_;
  ExpectDefaultSubband(config->eraser_config.additional_config.lpc_eraser_config.subband_eraser_config);
}

TEST_F(ConfigReaderTest, ProjectionEraserReadsItsEmptyStruct) {
  // 9 differs from the default 0, which shows that the union's content was read.
  const EchoCancellerConfig* config =
      Read(WithEraser(Record().U8(3, kProjectionEraser).Union(4, Record().I32(1, 9))));
  ASSERT_NE(config, nullptr) << messages_;
  EXPECT_EQ(config->eraser_config.additional_config.empty_struct.empty_field, 9);
}

// An eraser record that must be refused, with the exact text expected. Messages run from the
// innermost failure outwards, so each case ends with the parent's line.
struct UnionFailure {
  const char* name;
  Record eraser;
  std::string messages;  // everything the failure prints
};

TEST_F(ConfigReaderTest, UnionFailures) {
  const std::string parent = "Failed to read EchoCancellerConfig.eraser_config\n";
  // This message has no line break of its own, so the parent's message follows on the same line.
  const std::string bad_type =
      "EraserConfig.eraser_type is not a valid type for EraserConfig.additional_config";
  // The first case has no field 4: the LPC member is then filled from defaults, which fails on its
  // required subband record. The second has a valid type, but it comes after the union.
  const UnionFailure cases[] = {
      {"lpc type without its config", Record().U8(3, kLpcEraser),
       "subband_eraser_config has not been set in LPCEraserConfig.\n"
       "Failed setting EraserConfig.obj default\n" + parent},
      {"union before its type", Record().Union(4, Record()).U8(3, kProjectionEraser),
       "eraser_type has not been set yet, and it is a dependency for additional_config.\n" + parent},
      {"unknown type, union absent", Record().U8(3, 2), bad_type + parent},
      {"unknown type, union present", Record().U8(3, 2).Union(4, Record()), bad_type + parent},
      {"unknown type 255", Record().U8(3, 255), bad_type + parent},
      {"unknown field in the empty struct", Record().U8(3, 0).Union(4, Record().I32(2, 1)),
       "Unknown field id 2 in EmptyStruct\nFailed to read EraserConfig.additional_config\n" + parent},
      {"unknown field in the lpc config", Record().U8(3, 1).Union(4, Record().I32(1, 1)),
       "Unknown field id 1 in LPCEraserConfig\nFailed to read EraserConfig.additional_config\n" +
           parent},
  };
  for (const UnionFailure& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(WithEraser(c.eraser)), nullptr);
    EXPECT_EQ(ok_, 0);
    EXPECT_EQ(messages_, c.messages);
  }
}

TEST_F(ConfigReaderTest, TruncatedRecordFails) {
  // Dropping the last byte cuts into the value of the innermost field, so the failure is reported
  // for that field.
  Bytes bytes = Record().Inline(1, Record().I32(1, 1000)).ToBytes();
  bytes.pop_back();
  EXPECT_EQ(Read(bytes), nullptr);
  EXPECT_EQ(ok_, 0);
  // A search is enough here, since the enclosing records may add messages of their own.
  EXPECT_NE(messages_.find("Failed to read AlignerConfig.min_reference_signal_ms"),
            std::string::npos)
      << messages_;
}

TEST_F(ConfigReaderTest, NestedReadersReadIntoGivenStorage) {
  AlignedBytes bytes(Record().I32(1, 9).F32(2, 0.5f).ToBytes());
  ReadBuffer reader = bytes.Reader();
  // Zeroed first, so the 9 and 0.5 checked below can come only from the reader.
  CrossCorrelationConfig config = {};
  int ok = 0;
  // With storage given, the reader returns that same pointer instead of a record from the arena.
  EXPECT_EQ(ReadCrossCorrelationConfig(&reader, &config, &ok, &arena_), &config);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(config.max_lag, 9);
  EXPECT_EQ(config.forgetting_factor, 0.5f);
  // The position must end just past the record, with no byte left over.
  EXPECT_EQ(reader.pos, bytes.size());
}

}  // namespace
}  // namespace osvi
