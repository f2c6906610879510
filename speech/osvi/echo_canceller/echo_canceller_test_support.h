// Builds echo canceller configurations, data and state for the tests.
#ifndef OSVI_ECHO_CANCELLER_ECHO_CANCELLER_TEST_SUPPORT_H_
#define OSVI_ECHO_CANCELLER_ECHO_CANCELLER_TEST_SUPPORT_H_

#include <cstdint>
#include <string>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/echo_canceller/config_reader.h"
#include "speech/osvi/echo_canceller/structs.h"
#include "speech/osvi/echo_canceller/structs_alloc.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "testing/stderr_capture.h"

namespace osvi {

// One configuration's data and state in a heap arena of its own.
class EchoCancellerBuild {
 public:
  EchoCancellerBuild() { InitHeapArena(&arena_); }
  ~EchoCancellerBuild() { FreeArena(&arena_); }
  EchoCancellerBuild(const EchoCancellerBuild&) = delete;
  EchoCancellerBuild& operator=(const EchoCancellerBuild&) = delete;

  // Reads the record and builds the data and the state; false (with what
  // went to standard error in messages()) when any step fails.
  bool Build(const osvi_testing::Bytes& record, uint32_t sample_rate) {
    osvi_testing::StderrCapture capture;
    osvi_testing::AlignedBytes bytes(record);
    ReadBuffer reader = bytes.Reader();
    int ok = 0;
    data_ = nullptr;
    state_ = nullptr;
    if (ReadEchoCancellerConfig(&reader, &config_, &ok, &arena_) != nullptr) {
      const EchoCancellerParams params = {sample_rate};
      data_ = PopulateEchoCancellerData(&params, &config_, nullptr, &arena_);
      if (data_ != nullptr) state_ = AllocEchoCancellerState(data_, nullptr, &arena_);
    }
    messages_ = capture.Take();
    return state_ != nullptr;
  }

  const EchoCancellerConfig& config() const { return config_; }
  EchoCancellerData* data() { return data_; }
  EchoCancellerState* state() { return state_; }
  const std::string& messages() const { return messages_; }
  MemoryArena* arena() { return &arena_; }

 private:
  MemoryArena arena_;
  EchoCancellerConfig config_ = {};
  EchoCancellerData* data_ = nullptr;
  EchoCancellerState* state_ = nullptr;
  std::string messages_;
};

// Configuration records by their nested parts.
inline osvi_testing::Bytes EchoCancellerRecord(const osvi_testing::Record& aligner,
                                               const osvi_testing::Record& eraser) {
  return osvi_testing::Record().Inline(1, aligner).Inline(2, eraser).ToBytes();
}

inline osvi_testing::Bytes DefaultEchoCancellerRecord() { return {0}; }

// Small sizes at 16 kHz, so that the aligner evaluates (and, with its low
// threshold, latches) within a few calls and the eraser then runs frames.
inline osvi_testing::Record SmallAlignerRecord() {
  return osvi_testing::Record()
      .I32(1, 60)  // min_reference_signal_ms: 960 samples
      .I32(2, 80)  // max_reference_signal_ms
      .I32(3, 30)  // min_mixed_signal_ms: 480 samples
      .I32(4, 40)  // max_mixed_signal_ms
      .F32(5, 0.05f)
      .I32(6, 10)  // signal_step_ms: 160 samples
      .I32(7, 1);
}

// With the LPC eraser and its union member, and with the projection eraser
// and its EmptyStruct: the fixtures of the byte sweeps.
inline osvi_testing::Bytes SmallLpcEchoCancellerRecord() {
  using osvi_testing::Record;
  Record correlation = Record().I32(1, 3).F32(2, 0.9f);
  Record subband = Record().Inline(1, correlation).I16(2, 3).I32(3, 4).F32(4, 0.0f);
  Record eraser = Record()
                      .I32(1, 16)  // support_ms: a 256-sample window
                      .I32(2, 2)
                      .U8(3, kLpcEraser)
                      .Union(4, Record().Inline(2, subband));
  return Record().Inline(1, SmallAlignerRecord()).Inline(2, eraser).I32(3, 8).ToBytes();
}

inline osvi_testing::Bytes SmallProjectionEchoCancellerRecord() {
  using osvi_testing::Record;
  Record eraser =
      Record().I32(1, 16).I32(2, 2).U8(3, kProjectionEraser).Union(4, Record().I32(1, 5));
  return Record().Inline(1, SmallAlignerRecord()).Inline(2, eraser).I32(3, 8).ToBytes();
}

}  // namespace osvi

#endif  // OSVI_ECHO_CANCELLER_ECHO_CANCELLER_TEST_SUPPORT_H_
