// An endpointer model at a sample rate, as ZelvarEndpointerData and
// ZelvarEndpointer use it: loaded, an endpointer made on it, a tone run
// processed in the JNI class's calls (each running steps while it can),
// reset and run again, everything freed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech/osvi/endpointer/dnn_endpointer.h"
#include "speech/osvi/fuzz/fuzz_input.h"

namespace {

void Run(osvi::EndpointerStateHolder* endpointer) {
  const std::vector<int16_t>& signal = osvi_fuzz::ToneRun();
  constexpr int32_t kChunk = 800;
  for (size_t at = 0; at + kChunk <= signal.size(); at += kChunk) {
    int32_t consumed = 0;
    osvi::EndpointerEvent event = {0, 0};
    for (int step = 0; step < 4096; ++step) {
      const int32_t before = consumed;
      if (!osvi::DnnEndpointerProcess(endpointer, signal.data() + at, kChunk, &consumed, &event)) {
        break;
      }
      if (consumed < before || consumed > kChunk) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t rate = osvi_fuzz::TakeSampleRate(&data, &size);
  osvi_fuzz::AlignedCopy model(data, size);
  osvi::EndpointerDataHolder* loaded =
      osvi::LoadDnnEndpointerData(model.data(), model.size(), rate);
  if (loaded == nullptr) return 0;
  if (osvi::IdealBufferSamples(loaded) < 1) __builtin_trap();
  osvi::EndpointerStateHolder* endpointer = osvi::NewEndpointerState(loaded);
  if (endpointer != nullptr) {
    Run(endpointer);
    osvi::ResetDnnEndpointerState(endpointer);
    Run(endpointer);
    osvi::FreeEndpointerHolder(endpointer);
  }
  osvi::FreeEndpointerHolder(loaded);
  return 0;
}
