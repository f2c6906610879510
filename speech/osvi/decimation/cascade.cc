#include "speech/osvi/decimation/cascade.h"

#include <cstring>

#include "speech/osvi/decimation/history_filter.h"
#include "speech/osvi/decimation/sample_clamp.h"

namespace osvi {
namespace {

// A stage after the first (always a halving) writes its output this many
// samples before its input in `staging`: it reads two inputs per output, so
// its writes never reach input it has yet to read.
constexpr uint32_t kStageGap = 8;

// The cascade's one filter: gain 8191/8192, the taps at 1 and 5 are zero.
inline int16_t SevenTapOutput(const int16_t* x) {
  const int32_t sum = -258 * (x[0] + x[6]) + 2325 * (x[2] + x[4]) + 4057 * x[3];
  return ClampToSymmetric16(sum / 8192);
}

class HalvingKernel {
 public:
  uint32_t Span() const { return 7; }
  int16_t Compute(const int16_t* w) const { return SevenTapOutput(w); }
  uint32_t Advance() { return 2; }
};

// Reads numerator/denominator inputs per output on average: one step, plus
// one more each time the accumulator reaches the denominator. The
// accumulator is kept here during a call (the output writes could alias it
// otherwise) and stored back after.
class FractionKernel {
 public:
  FractionKernel(const DecimatorRatio* ratio, uint32_t phase)
      : denominator_(static_cast<uint32_t>(ratio->denominator)),
        increment_(static_cast<uint32_t>(ratio->increment)),
        phase_(phase) {}

  uint32_t Span() const { return 7; }
  int16_t Compute(const int16_t* w) const { return SevenTapOutput(w); }
  uint32_t Advance() {
    phase_ += increment_;
    const bool carry = phase_ >= denominator_;
    phase_ -= carry ? denominator_ : 0;
    return carry ? 2 : 1;
  }
  uint32_t phase() const { return phase_; }

 private:
  uint32_t denominator_;
  uint32_t increment_;
  uint32_t phase_;
};

void RunStage(int32_t stage, const DecimatorData* data, DecimatorState* state,
              const int16_t* input, uint32_t input_count, int16_t* output, uint32_t output_room,
              uint32_t* consumed, uint32_t* produced) {
  if (data->ratio != nullptr) {
    if (stage == 0) {
      FractionStageState* f = state->fraction_stage;
      FractionKernel kernel(data->ratio, f->phase);
      RunHistoryFilter(kernel, f->history, &f->history_count, kStageHistoryCapacity, input,
                       input_count, output, output_room, consumed, produced);
      f->phase = kernel.phase();
      return;
    }
    --stage;
  }
  HalvingStageState* h = &state->halving_stages[stage];
  HalvingKernel kernel;
  RunHistoryFilter(kernel, h->history, &h->history_count, kStageHistoryCapacity, input,
                   input_count, output, output_room, consumed, produced);
}

uint32_t DeliverPending(DecimatorState* state, int16_t* output, uint32_t output_room) {
  const uint32_t n = state->pending_count < output_room ? state->pending_count : output_room;
  if (n > 0) memcpy(output, state->staging + state->staging_index, n * sizeof(int16_t));
  state->staging_index += n;
  state->pending_count -= n;
  return n;
}

// One pass of every stage. Every stage after the first is given room for at
// least as many outputs as it has inputs, and ends each pass with fewer than
// one window (at most 6 samples) in its history; from such a history it
// makes at most one output per input, so it always consumes everything the
// stage before produced. Returns what the first stage made.
uint32_t RunStagesOnce(const int16_t* input, uint32_t input_count, const DecimatorData* data,
                       DecimatorState* state, int16_t* output, uint32_t output_room,
                       uint32_t* consumed, uint32_t* produced) {
  const int32_t stages = CascadeStageCount(data);
  const int16_t* in = input;
  uint32_t in_count = input_count;
  uint32_t first_stage_made = 0;
  bool direct = false;
  for (int32_t s = 0; s < stages; ++s) {
    const uint32_t offset = kStageGap * static_cast<uint32_t>(stages - 1 - s);
    int16_t* out = state->staging + offset;
    uint32_t room = state->staging_size - offset;
    if (s == stages - 1 && output_room >= in_count) {
      out = output;
      room = output_room;
      direct = true;
    }
    uint32_t used = 0, made = 0;
    RunStage(s, data, state, in, in_count, out, room, &used, &made);
    if (s == 0) {
      *consumed = used;
      first_stage_made = made;
    }
    in = out;
    in_count = made;
  }
  if (direct) {
    *produced = in_count;
    return first_stage_made;
  }
  // The last stage wrote at the start of `staging`.
  state->staging_index = 0;
  state->pending_count = in_count;
  *produced = DeliverPending(state, output, output_room);
  return first_stage_made;
}

}  // namespace

void CascadeProcess(const int16_t* input, uint32_t input_count, const DecimatorData* data,
                    DecimatorState* state, int16_t* output, uint32_t output_room,
                    uint32_t* consumed, uint32_t* produced) {
  *consumed = 0;
  *produced = 0;
  if (state->pending_count > 0) {
    *produced = DeliverPending(state, output, output_room);
    return;
  }
  // The first stage's history can hold more windows than one pass's staging
  // room takes. A pass in which only the first stage moved (no input taken,
  // nothing out of the last stage) would look idle to the caller, who stops
  // at a call that consumes and produces nothing, and those windows would
  // wait for the next input: the stream's last outputs would never come out.
  // Such passes repeat; each shortens the first stage's history, so they end.
  while (RunStagesOnce(input, input_count, data, state, output, output_room, consumed,
                       produced) > 0 &&
         *consumed == 0 && *produced == 0 && state->pending_count == 0) {
  }
}

}  // namespace osvi
