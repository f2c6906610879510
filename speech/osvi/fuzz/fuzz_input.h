// What the fuzz targets share: the sample rate taken from the front of an
// input, an exactly sized 16-byte-aligned copy of the rest (the JNI classes
// hand the library such copies), and the fixed signals the targets process.
#ifndef OSVI_FUZZ_FUZZ_INPUT_H_
#define OSVI_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace osvi_fuzz {

// The sample rate a Java caller passes with a model or configuration: the
// first byte picks 16000, 8000, 44100 or 48000 Hz, or (4) any 32-bit value
// from the next four bytes. The bytes used are taken off the input; a
// negative raw rate is kept (callers pass it on as the JNI classes do).
int32_t TakeSampleRate(const uint8_t** data, size_t* size);

// A 32-bit little-endian value taken off the front (0 when too short).
int32_t TakeInt32(const uint8_t** data, size_t* size);

// Bytes owned at a 16-byte boundary, exactly `size` long.
class AlignedCopy {
 public:
  AlignedCopy(const uint8_t* data, size_t size);
  ~AlignedCopy();
  AlignedCopy(const AlignedCopy&) = delete;
  AlignedCopy& operator=(const AlignedCopy&) = delete;
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_;
  size_t size_;
};

// Silence, a 1 kHz triangle wave (at 16 kHz) and silence again: enough for
// front ends to make frames, energy-keyed networks to fire and speaker
// passes to run.
const std::vector<int16_t>& ToneRun();

// A noise reference and the mixed signal that echoes it 50 samples late.
struct EchoScene {
  std::vector<int16_t> reference;
  std::vector<int16_t> mixed;
};
const EchoScene& Echo();

}  // namespace osvi_fuzz

#endif  // OSVI_FUZZ_FUZZ_INPUT_H_
