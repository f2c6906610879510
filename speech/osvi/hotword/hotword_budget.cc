#include "speech/osvi/hotword/hotword_budget.h"

#include "speech/osvi/frontend/frontend_budget.h"
#include "speech/osvi/hotword/deep_hotword_state.h"
#include "speech/osvi/hotword/deep_verifier_state.h"
#include "speech/osvi/hotword/osvi_hotword_state.h"
#include "speech/osvi/hotword/speaker_model.h"
#include "speech/osvi/nn/layer_extents.h"
#include "speech/osvi/nn/neural_net_budget.h"

namespace osvi {
namespace {

// Records, counted at sizes no target exceeds.
constexpr uint64_t kRecognizerRecordBytes = 2048;  // holder, state, stage and verifier records
constexpr uint64_t kTargetRecordBytes = 64;        // per target of a stage
constexpr uint64_t kPhraseRecordBytes = 192;       // per phrase: its result and details, twice
constexpr uint64_t kSpeakerRecordBytes = 64;       // per model slot
static_assert(sizeof(ZelvarHotwordState) + sizeof(OsviHotwordState) + 2 * sizeof(DeepHotwordState) +
                      sizeof(DeepVerifierState) <=
                  kRecognizerRecordBytes,
              "recognizer records");
static_assert(sizeof(TargetState) <= kTargetRecordBytes, "target records");
static_assert(2 * (sizeof(DeepHotwordResult) + sizeof(ResultDetails)) <= kPhraseRecordBytes,
              "phrase records");
static_assert(sizeof(DeepVerifierSpeakerModel) + sizeof(void*) <= kSpeakerRecordBytes,
              "speaker records");

uint64_t NonNegative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// A stage's scoring: per target its smoothed window and raw smoothing
// window, per phrase its results, and the path search over the window.
uint64_t ScoringStateBytes(const DeepHotwordData* data) {
  if (data == nullptr) return 0;
  const uint64_t window = NonNegative(data->sliding_window_size);
  uint64_t bytes = 0;
  for (int32_t t = 0; t < data->num_targets; ++t) {
    const uint64_t raw = NonNegative(data->targets[t].smoothing_window_size);
    bytes = SatAdd(bytes, kTargetRecordBytes + 2 * (window + raw));
  }
  for (int32_t h = 0; h < data->num_hotwords; ++h) {
    // Its firing frames, in the live results and in the reported copies.
    const uint64_t targets = NonNegative(data->hotwords[h].num_targets);
    bytes = SatAdd(bytes, kPhraseRecordBytes + 2 * 8 * targets + 4 + 2);
  }
  const uint64_t rows = NonNegative(MaxPhraseTargets(data));
  return SatAdd(bytes, SatMul(2 * window, rows));  // best scores and the rows of indices
}

// Scoring one posterior: smoothing every target, then each phrase's path
// over the window, one row per target after the first.
uint64_t ScoringWork(const DeepHotwordData* data) {
  if (data == nullptr) return 0;
  const uint64_t window = NonNegative(data->sliding_window_size);
  uint64_t work = SatMul(NonNegative(data->num_targets), 4);
  for (int32_t h = 0; h < data->num_hotwords; ++h) {
    const uint64_t targets = NonNegative(data->hotwords[h].num_targets);
    work = SatAdd(work, SatAdd(16, SatMul(SatMul(window, targets), 3)));
  }
  return work;
}

uint64_t InputBufferValues(const NeuralNetData* nn) {
  return nn == nullptr ? 0 : NonNegative(RoundUpTo(NeuralNetInputBufferSize(nn), 4));
}

// One window: the network input cleared and filled, one run, one score.
uint64_t WindowWork(const NeuralNetData* nn, const DeepHotwordData* scoring) {
  if (nn == nullptr) return 0;
  return SatAdd(SatAdd(SatMul(InputBufferValues(nn), 2), NeuralNetRunWork(nn)),
                ScoringWork(scoring));
}

// A pass runs its stacker's windows.
uint64_t PassWork(const FrontendToNNInputData* stacker, const NeuralNetData* nn,
                  const DeepHotwordData* scoring) {
  if (stacker == nullptr) return 0;
  return SatMul(NonNegative(stacker->process_steps), WindowWork(nn, scoring));
}

bool Verifies(const OsviHotwordData* data, int32_t num_speaker_models) {
  return data->speaker_id_nn_data != nullptr && num_speaker_models > 0;
}

uint64_t SpeakerStateBytes(const OsviHotwordData* data, int32_t num_speaker_models) {
  const uint64_t slots = NonNegative(num_speaker_models);
  uint64_t bytes = SatMul(slots, kSpeakerRecordBytes);  // the slot array, even without verification
  if (!Verifies(data, num_speaker_models)) return bytes;
  const uint64_t dimension =
      NonNegative(RoundUpTo(NeuralNetNumOutputs(data->speaker_id_nn_data), 8));
  bytes = SatAdd(bytes, NeuralNetStateBytes(data->speaker_id_nn_data));
  bytes = SatAdd(bytes, 3 * dimension);                     // sums and the finished d-vector
  bytes = SatAdd(bytes, SatMul(slots, 2 * sizeof(float)));  // scores, live and reported
  return SatAdd(bytes, SatMul(slots, dimension));           // each model's activations
}

// A speaker pass: its windows through the speaker network into the
// d-vector, then every model scored.
uint64_t SpeakerPassWork(const OsviHotwordData* data, int32_t num_speaker_models) {
  if (!Verifies(data, num_speaker_models)) return 0;
  const NeuralNetData* nn = data->speaker_id_nn_data;
  const uint64_t dimension = NonNegative(NeuralNetNumOutputs(nn));
  const uint64_t window =
      SatAdd(SatAdd(SatMul(InputBufferValues(nn), 2), NeuralNetRunWork(nn)), SatMul(dimension, 2));
  const uint64_t steps = NonNegative(data->speaker_id_frontend_to_nn_input_data->process_steps);
  return SatAdd(SatMul(steps, window),
                SatMul(SatMul(NonNegative(num_speaker_models), dimension), 2));
}

uint64_t LargestInputValues(const OsviHotwordData* data, int32_t num_speaker_models) {
  uint64_t values = InputBufferValues(data->hotword_nn_data);
  const uint64_t coarse = InputBufferValues(data->coarse_hotword_nn_data);
  if (coarse > values) values = coarse;
  if (Verifies(data, num_speaker_models)) {
    const uint64_t speaker = InputBufferValues(data->speaker_id_nn_data);
    if (speaker > values) values = speaker;
  }
  return values;
}

}  // namespace

ResourceBudget HotwordRecognizerBudget(const OsviHotwordData* data, int32_t num_speaker_models) {
  const FrontendData* frontend = &data->frontend_data;
  const uint64_t step_samples =
      SatMul(NonNegative(frontend->frame_step), NonNegative(frontend->OBSOLETE_stacker_step));
  ResourceBudget budget;
  uint64_t bytes =
      SatAdd(kRecognizerRecordBytes, FrontendStateBytes(frontend, data->config.rewind_frames));
  bytes = SatAdd(bytes, NeuralNetStateBytes(data->hotword_nn_data));
  bytes = SatAdd(bytes, ScoringStateBytes(data->hotword_data));
  if (data->coarse_hotword_nn_data != nullptr) {
    bytes = SatAdd(bytes, NeuralNetStateBytes(data->coarse_hotword_nn_data));
    bytes = SatAdd(bytes, ScoringStateBytes(data->coarse_hotword_data));
  }
  bytes = SatAdd(bytes, SatMul(LargestInputValues(data, num_speaker_models), 2));
  bytes = SatAdd(bytes, SpeakerStateBytes(data, num_speaker_models));
  // The samples of one channel taken out of interleaved audio, a step's worth.
  budget.bytes = SatAdd(bytes, SatMul(step_samples, 2));

  const uint64_t fine =
      PassWork(data->hotword_frontend_to_nn_input_data, data->hotword_nn_data, data->hotword_data);
  const uint64_t coarse = PassWork(data->coarse_hotword_frontend_to_nn_input_data,
                                   data->coarse_hotword_nn_data, data->coarse_hotword_data);
  // While the coarse gate is open both stages run at every step.
  const uint64_t steady = SatAdd(fine, coarse);
  budget.work_per_sample = SatAdd(FrontendWorkPerSample(frontend),
                                  step_samples == 0 ? steady : steady / step_samples + 1);
  // When the gate opens, the fine stage runs once per step of the history
  // kept for it; a firing then runs the speaker pass.
  const uint64_t stacker_step = NonNegative(frontend->OBSOLETE_stacker_step);
  const uint64_t catch_up_passes =
      NonNegative(data->config.rewind_frames) / (stacker_step == 0 ? 1 : stacker_step) + 1;
  uint64_t burst = SatAdd(SatMul(catch_up_passes, fine), coarse);
  burst = SatAdd(burst, SpeakerPassWork(data, num_speaker_models));
  budget.work_per_step = SatAdd(burst, FrontendFirstFrameWork(frontend));
  return budget;
}

int HotwordRecognizerWithinCaps(const OsviHotwordData* data, int32_t num_speaker_models) {
  const ResourceBudget budget = HotwordRecognizerBudget(data, num_speaker_models);
  return BudgetWithinCaps("Hotword recognizer", &budget, kMaxStateBytes);
}

}  // namespace osvi
