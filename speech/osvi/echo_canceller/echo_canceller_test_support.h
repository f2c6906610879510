// Builds echo canceller configurations, data and state for the tests.
#ifndef OSVI_ECHO_CANCELLER_ECHO_CANCELLER_TEST_SUPPORT_H_
#define OSVI_ECHO_CANCELLER_ECHO_CANCELLER_TEST_SUPPORT_H_

#include <cstdint>
#include <string>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/echo_canceller/config_reader.h"
#include "speech/osvi/echo_canceller/structs.h"
#include "speech/osvi/echo_canceller/structs_alloc.h"
#include "speech/osvi/testing/record_writer.h"
#include "speech/osvi/testing/stderr_capture.h"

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

}  // namespace osvi

#endif  // OSVI_ECHO_CANCELLER_ECHO_CANCELLER_TEST_SUPPORT_H_
