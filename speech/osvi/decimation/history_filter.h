// Runs a decimating FIR over a stream that continues from the samples kept
// in a history into the samples of the current call, so that the outputs
// do not depend on how the stream is split into calls.
#ifndef OSVI_DECIMATION_HISTORY_FILTER_H_
#define OSVI_DECIMATION_HISTORY_FILTER_H_

#include <cstdint>
#include <cstring>

namespace osvi {

// A Kernel describes the next output:
//   uint32_t Span() const:  samples its window needs, from its first one;
//   int16_t Compute(const int16_t* window) const;
//   uint32_t Advance():     moves to the following output and returns how
//                           many samples its window starts later.
// The history holds the stream from the next window's first sample on:
// `*history_count` samples, at most `capacity` (Span() <= capacity <= 32).
//
// Outputs go to output[0 .. output_room). The output may lie up to 8
// samples before the input in the same buffer (the cascade's staging): the
// first window's samples are copied before anything is written, and every
// later output is written behind the window it reads as long as the
// history held at most 6 samples when the call began.
//
// When the room runs out, input is still taken into the history until it
// is full, so a call with no room consumes what it can keep.
template <typename Kernel>
void RunHistoryFilter(Kernel& kernel, int16_t* history, uint32_t* history_count,
                      uint32_t capacity, const int16_t* input, uint32_t input_count,
                      int16_t* output, uint32_t output_room, uint32_t* consumed,
                      uint32_t* produced) {
  constexpr uint32_t kMaxCapacity = 32;
  const uint32_t n = *history_count;
  uint32_t made = 0;

  // Outputs whose windows begin in the history read a joined copy of the
  // history and the head of the input.
  int16_t joined[2 * kMaxCapacity];
  const uint32_t head = input_count < capacity ? input_count : capacity;
  memcpy(joined, history, n * sizeof(int16_t));
  if (head > 0) memcpy(joined + n, input, head * sizeof(int16_t));
  uint32_t p = 0;
  while (p < n && made < output_room && p + kernel.Span() <= n + head) {
    output[made++] = kernel.Compute(joined + p);
    p += kernel.Advance();
  }
  if (p < n) {
    // The next window still begins in the history: keep it from there.
    const uint32_t end = (n + head < p + capacity) ? n + head : p + capacity;
    memmove(history, joined + p, (end - p) * sizeof(int16_t));
    *history_count = end - p;
    *consumed = end - n;
    *produced = made;
    return;
  }

  // The rest of the windows lie wholly in the input.
  uint32_t q = p - n;
  while (made < output_room && q + kernel.Span() <= input_count) {
    const int16_t v = kernel.Compute(input + q);
    output[made++] = v;
    q += kernel.Advance();
  }
  const uint32_t left = input_count - q;
  const uint32_t keep = left < capacity ? left : capacity;
  if (keep > 0) memmove(history, input + q, keep * sizeof(int16_t));
  *history_count = keep;
  *consumed = q + keep;
  *produced = made;
}

}  // namespace osvi

#endif  // OSVI_DECIMATION_HISTORY_FILTER_H_
