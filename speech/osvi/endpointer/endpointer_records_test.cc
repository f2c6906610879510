/*
 * Records are built in memory, read back through the endpointer readers and compared field by
 * field. The tests cover defaults, field order, a whole file with its model id, absent optional
 * parts and the exact error text of failed reads. The fixture owns both the arena and the file
 * bytes, because what a read returns may refer to either until the test ends.
 */
#include "speech/osvi/endpointer/endpointer_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/endpointer/testing/endpointer_test_model.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_testing::AlignedBytes;
using osvi_testing::Bytes;
using osvi_testing::EnergyModelOptions;
using osvi_testing::Record;
using osvi_testing::StderrCapture;

class EndpointerRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { InitHeapArena(&arena_); }
  void TearDown() override { FreeArena(&arena_); }

  // Reads a whole file; the bytes stay alive for the test.
  DnnEndpointerDataFile* ReadFile(const Bytes& bytes, int* ok) {
    // Held by pointer so that growth of the vector does not move the AlignedBytes object while an
    // earlier result still points into its data.
    bytes_.push_back(std::make_unique<AlignedBytes>(bytes));
    ReadBuffer buffer = bytes_.back()->Reader();
    return ReadDnnEndpointerDataFile(&buffer, nullptr, ok, &arena_);
  }

  MemoryArena arena_;
  std::vector<std::unique_ptr<AlignedBytes>> bytes_;
};

TEST_F(EndpointerRecordsTest, MachineConfigDefaults) {
  // No bytes at all is a legal record with no fields set.
  ReadBuffer empty = {nullptr, 0, 0};
  EndpointerMachineConfig config;
  // The fill makes a member the reader skipped show up as 0x55 bytes instead of passing by chance
  // on leftover stack contents.
  std::memset(&config, 0x55, sizeof(config));
  int ok = 0;
  // When the caller supplies an object, the reader must fill and return that same one.
  ASSERT_EQ(ReadEndpointerMachineConfig(&empty, &config, &ok, &arena_), &config);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(config.endpoint_margin, 20);
  EXPECT_EQ(config.onset_window, 15);
  EXPECT_EQ(config.speech_on_window, 40);
  EXPECT_EQ(config.offset_window, 15);
  EXPECT_EQ(config.onset_detect_dur, 9);
  EXPECT_EQ(config.onset_confirm_dur, 8);
  EXPECT_EQ(config.on_maintain_dur, 10);
  EXPECT_EQ(config.offset_confirm_dur, 12);
}

TEST_F(EndpointerRecordsTest, MachineConfigFieldsByIdInAnyOrder) {
  Record record;
  // Ids run backwards and each value is ten times its id, so a value stored in the wrong member
  // cannot go unnoticed.
  record.I32(8, 80).I32(7, 70).I32(6, 60).I32(5, 50).I32(4, 40).I32(3, 30).I32(2, 20).I32(1, 10);
  AlignedBytes bytes(record.ToBytes());
  ReadBuffer buffer = bytes.Reader();
  EndpointerMachineConfig config;
  int ok = 0;
  ASSERT_NE(ReadEndpointerMachineConfig(&buffer, &config, &ok, &arena_), nullptr);
  // The initializer follows declaration order, so 10 belongs to id 1 and 80 to id 8. Comparing raw
  // bytes also relies on the struct having no padding.
  const EndpointerMachineConfig want = {10, 20, 30, 40, 50, 60, 70, 80};
  EXPECT_EQ(std::memcmp(&config, &want, sizeof(want)), 0);
}

TEST_F(EndpointerRecordsTest, WholeFile) {
  EnergyModelOptions options;
  options.threshold = 0.25f;
  options.target_class = 1;
  // Only the first and last machine settings are written; onset_window below checks that a field
  // between them still gets its default of 15.
  options.machine.I32(1, 7).I32(8, 3);
  Record file = osvi_testing::EnergyEndpointerFile(options);
  Bytes bytes = file.ToBytes();
  // The id is appended to the finished bytes, since the file builder writes none.
  osvi_testing::AppendModelId(&bytes, "energy");
  int ok = 0;
  const DnnEndpointerDataFile* read = ReadFile(bytes, &ok);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(ok, 1);
  const DnnEndpointerConfig& config = read->config;
  EXPECT_EQ(config.threshold, 0.25f);
  // The configuration builder does not write ids 2 and 6, so num_targets and the stacker step here
  // come from the defaults.
  EXPECT_EQ(config.num_targets, 2);
  EXPECT_EQ(config.target_class, 1);
  EXPECT_EQ(config.OBSOLETE_stacker_step, 0);
  EXPECT_EQ(config.frontend_config.frame_step_ms, 10u);
  EXPECT_EQ(config.frontend_config.filterbank_config.channels, 4);
  EXPECT_EQ(config.frontend_config.OBSOLETE_stacker_step, 1);
  EXPECT_EQ(config.ep_machine_config.endpoint_margin, 7);
  EXPECT_EQ(config.ep_machine_config.onset_window, 15);
  EXPECT_EQ(config.ep_machine_config.offset_confirm_dur, 3);
  ASSERT_NE(read->ep_nn_config, nullptr);
  EXPECT_EQ(read->ep_nn_config->num_layers, 2);
  // "energy", the 22 checksum characters and the zero byte, at the end.
  ASSERT_EQ(read->model_id_length, 6 + 23);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read->model_id), 6), "energy");
  // The id is a view into the buffer, not a copy, and ends exactly at the last byte of the file.
  EXPECT_EQ(read->model_id + read->model_id_length, bytes_.back()->data() + bytes.size());
  // Alignment is checked on the address in memory, not on the offset within the file.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(read->model_id) % 16, 0u);
}

TEST_F(EndpointerRecordsTest, NetworkAndIdAreOptional) {
  EnergyModelOptions options;
  options.with_network = false;
  int ok = 0;
  // A missing network is not a read error: the pointer is null and the caller has to check it
  // before use. With the length defaulting to 0, the id is null as well.
  const DnnEndpointerDataFile* read = ReadFile(osvi_testing::EnergyEndpointerModel(options), &ok);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->ep_nn_config, nullptr);
  EXPECT_EQ(read->model_id_length, 0);
  EXPECT_EQ(read->model_id, nullptr);
}

// Each file has one defect, and the whole error output must match, so an extra or missing message
// also fails the test.
TEST_F(EndpointerRecordsTest, Failures) {
  const EnergyModelOptions options;
  Record no_machine;
  no_machine.F32(1, 0.5f).Inline(4, osvi_testing::EnergyFrontendConfig(options));
  Record no_threshold;
  // The machine record is present but empty, which is valid, so the threshold is the only thing
  // missing.
  no_threshold.Inline(4, osvi_testing::EnergyFrontendConfig(options)).Inline(5, Record());
  Record wrong_magic;
  wrong_magic.Header(0x2524).Header(0).Inline(1, osvi_testing::EnergyEndpointerConfig(options));
  Record wrong_version;
  wrong_version.Header(0x2525).Header(1).Inline(1, osvi_testing::EnergyEndpointerConfig(options));
  Record no_config;
  // Field 2 is marked absent and field 1 never appears, so the required config is found missing
  // only once the fields have been read.
  no_config.Header(0x2525).Header(0).Absent(2);
  Record id_before_length;
  id_before_length.Header(0x2525)
      .Header(0)
      .Inline(1, osvi_testing::EnergyEndpointerConfig(options))
      .Blob(255, {'i', 'd'}, 16)
      .U16(254, 2);
  struct Case {
    Record file;
    std::string messages;
  };
  // An error in a nested record gives two messages: first the field that failed, then the outer
  // field that contained it.
  const Case cases[] = {
      {Record().Header(0x2525).Header(0).Inline(1, no_machine),
       "ep_machine_config has not been set in DnnEndpointerConfig.\n"
       "Failed to read DnnEndpointerDataFile.config\n"},
      {Record().Header(0x2525).Header(0).Inline(1, no_threshold),
       "threshold has not been set in DnnEndpointerConfig.\n"
       "Failed to read DnnEndpointerDataFile.config\n"},
      {wrong_magic, "Invalid magic number for DnnEndpointerDataFile.\n"},
      {wrong_version, "Invalid version number for DnnEndpointerDataFile.\n"},
      {no_config, "config has not been set in DnnEndpointerDataFile.\n"},
      {id_before_length,
       "model_id_length has not been set yet, and it is a dependency for "
       "model_id.\n"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps one case's messages out of the next comparison.
    StderrCapture capture;
    // Starts at 1 so that the 0 expected below must have been written by the reader.
    int ok = 1;
    EXPECT_EQ(ReadFile(c.file.ToBytes(), &ok), nullptr);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(capture.Take(), c.messages);
  }
}

}  // namespace
}  // namespace osvi
