// The limits on what one object of the library may hold and on the work one
// call may take. Models, configurations, sample rates and buffer sizes come
// from outside; a value changed by a single byte can ask for gigabytes or
// for hours of arithmetic per second of audio. Every object the Java classes
// create is therefore sized from its settings before anything is allocated,
// and refused (with a line on standard error and its creation failure) when
// it would pass one of these caps. They are set from what real use needs,
// with a wide margin, and stay far below what takes a phone app down.
#ifndef OSVI_DATA_RESOURCE_CAPS_H_
#define OSVI_DATA_RESOURCE_CAPS_H_

#include <cstdint>

namespace osvi {

// Memory of one stream (data and state), one endpointer or one hotword
// recognizer. The largest real ones are the echo canceller at 48 kHz with
// its default settings (about 9 MiB, mostly the aligner's 2^17-point
// transforms) and a recognizer with three networks and a few speakers
// (well under 1 MiB); 64 MiB leaves room for settings several times larger.
constexpr uint64_t kMaxStateBytes = uint64_t{64} << 20;

// Memory of one loaded model: a bound proportional to the model's own bytes
// (the records read from it and the padded copies of weight rows, which
// never pass a few times the model) plus a fixed allowance for the tables
// derived from its settings (window, transform and filter bank of frames up
// to 32768 samples take about 1 MiB).
constexpr uint64_t kModelDataBytesPerModelByte = 8;
constexpr uint64_t kModelDataAllowanceBytes = uint64_t{16} << 20;

// Work is counted in units of about one multiply-add: an n-point transform
// is n log2 n units, a network step one unit per weight it applies.
//
// Steady work per input sample. Real settings take a few hundred units (the
// front end with a 512-point transform every 160 samples, a network of a
// few hundred thousand weights every few frames); a phone core does about
// 10^9 units a second, so at 65536 units a 16 kHz stream would just keep up
// with its audio. More is refused: every call would take longer than the
// audio it handles.
constexpr uint64_t kMaxWorkPerSample = uint64_t{1} << 16;

// The most one step may take at once, however much audio it handles: the
// echo canceller's alignment, a hotword recognizer's catch-up over its
// history when the coarse network fires, a speaker pass. About a quarter of
// a second on a phone core.
constexpr uint64_t kMaxWorkPerStep = uint64_t{1} << 28;

// What an object will hold and the work its calls take, from its settings.
struct ResourceBudget {
  uint64_t bytes;
  uint64_t work_per_sample;  // steady work per input sample
  uint64_t work_per_step;    // the most one step takes at once
};

// 1 when the budget is within `byte_cap` and the work caps; otherwise 0
// after a line on standard error naming `object`.
int BudgetWithinCaps(const char* object, const ResourceBudget* budget, uint64_t byte_cap);

// The model data cap for a model of `model_bytes` bytes.
uint64_t ModelDataByteCap(uint64_t model_bytes);

// Saturating arithmetic for sizes taken from outside input: a result that
// does not fit stays at UINT64_MAX, which every cap refuses.
inline uint64_t SatAdd(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline uint64_t SatMul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Work of one n-point transform: n log2 n (n a power of two, else rounded
// up to one).
uint64_t TransformWork(uint64_t n);

}  // namespace osvi

#endif  // OSVI_DATA_RESOURCE_CAPS_H_
