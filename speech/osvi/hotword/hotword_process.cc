#include "speech/osvi/hotword/hotword_process.h"

#include <cstring>

#include "speech/osvi/frontend/feature_history.h"
#include "speech/osvi/frontend/frontend.h"
#include "speech/osvi/hotword/deep_hotword_score.h"
#include "speech/osvi/hotword/network_input.h"
#include "speech/osvi/hotword/speaker_id_pass.h"
#include "speech/osvi/nn/run_neural_net.h"
#include "speech/osvi/nn/stacker.h"

namespace osvi {
namespace {

// One stage's network, windows and scoring, as a pass uses them.
struct HotwordStage {
  const FrontendToNNInputData* stacker;
  const NeuralNetData* nn_data;
  NeuralNetState* nn_state;
  const DeepHotwordData* scoring_data;
  DeepHotwordState* scoring_state;
};

struct StagePassOutcome {
  bool any_output;  // some window gave posteriors
  bool fired;       // and one of them fired
};

HotwordStage FineStage(OsviHotwordState* state) {
  const OsviHotwordData* data = state->data;
  return {data->hotword_frontend_to_nn_input_data, data->hotword_nn_data, state->hotword_nn_state,
          data->hotword_data, state->hotword_state};
}

HotwordStage CoarseStage(OsviHotwordState* state) {
  const OsviHotwordData* data = state->data;
  return {data->coarse_hotword_frontend_to_nn_input_data, data->coarse_hotword_nn_data,
          state->coarse_nn_state, data->coarse_hotword_data, state->coarse_hotword_state};
}

// Runs the stage's network over the windows of one pass at the current
// frame and scores its posteriors; the first window that fires ends the
// pass.
StagePassOutcome RunStagePass(const HotwordStage& stage, OsviHotwordState* state,
                              int32_t* num_results, DeepHotwordResult** results) {
  const FrontendData* frontend = &state->data->frontend_data;
  FrontendState* frontend_state = &state->frontend_state;
  stage.scoring_state->enrollment_mode = state->enrollment_mode;
  StagePassOutcome outcome = {false, false};
  StackerIterator windows;
  StackerBegin(stage.stacker, frontend, frontend_state, 0, &windows);
  for (int32_t i = 0; i < windows.process_steps; ++i) {
    CopyWindowToNetworkInput(&windows, i, stage.nn_data, state->nn_input);
    const uint16_t* posteriors = RunNeuralNet(state->nn_input, stage.nn_data, stage.nn_state);
    if (posteriors == nullptr) continue;
    outcome.any_output = true;
    int32_t* start_offsets = nullptr;
    if (DeepHotwordScore(posteriors, frontend_state->frame_index, stage.scoring_data,
                         stage.scoring_state, num_results, results, &start_offsets)) {
      outcome.fired = true;
      break;
    }
  }
  return outcome;
}

bool AnyPhraseFired(const HotwordProcessResult* result) {
  for (int32_t h = 0; h < result->num_hotword_results; ++h) {
    if (result->hotword_results[h].fired) return true;
  }
  return false;
}

// Signal power of each firing phrase's frames against the background before
// them; 0 for the others.
void SetPhrasePowers(OsviHotwordState* state, HotwordProcessResult* result) {
  const int32_t* start_offsets = state->hotword_state->start_offsets;
  for (int32_t h = 0; h < result->num_hotword_results; ++h) {
    DeepHotwordResult* phrase = &result->hotword_results[h];
    phrase->hotword_power = 0.0f;
    phrase->background_power = 0.0f;
    if (!phrase->fired) continue;
    FrontendComputePowers(start_offsets[h], &state->data->frontend_data, &state->frontend_state,
                          &phrase->hotword_power, &phrase->background_power);
  }
}

void RunSpeakerPass(OsviHotwordState* state, HotwordProcessResult* result) {
  const SpeakerIdStage stage = HotwordSpeakerIdStage(state);
  const DeepVerifierResult* speaker = RunSpeakerIdStage(&stage, &state->data->frontend_data,
                                                        &state->frontend_state, state->nn_input, 0);
  if (speaker != nullptr) result->speaker_result = speaker;
}

// Whether the step's firing ends the call. A confident firing always does;
// one of low confidence only in enrolment mode or for a detected speaker.
// A firing that does not count is withdrawn.
bool FiringEndsCall(const OsviHotwordState* state, HotwordProcessResult* result) {
  for (int32_t h = 0; h < result->num_hotword_results; ++h) {
    const DeepHotwordResult& phrase = result->hotword_results[h];
    if (phrase.fired && !phrase.low_confidence) return true;
  }
  const bool speaker_detected =
      result->speaker_result != nullptr && result->speaker_result->speaker_detected;
  if ((speaker_detected || state->enrollment_mode) && result->hotword_detected) return true;
  result->hotword_detected = 0;
  for (int32_t h = 0; h < result->num_hotword_results; ++h) result->hotword_results[h].fired = 0;
  return false;
}

bool FineStepEndsCall(OsviHotwordState* state, HotwordProcessResult* result) {
  if (HotwordRunFinePass(state, result)) RunSpeakerPass(state, result);
  return FiringEndsCall(state, result);
}

// The gate has just opened: replay the fine network over the history the
// front end still holds, up to the coarse step's frame. Only the last of
// these passes counts.
void CatchUpFineStage(OsviHotwordState* state, HotwordProcessResult* result) {
  const FrontendData* frontend = &state->data->frontend_data;
  FrontendState* frontend_state = &state->frontend_state;
  FrontendRewind(frontend, frontend_state);
  while (frontend_state->frame_index <= state->coarse_frame_index) {
    // The rewound history holds every window up to the coarse frame, so
    // this produces no frame; stop should it ever not.
    if (!FrontendProcessFrames(frontend, frontend_state)) break;
    HotwordRunFinePass(state, result);
    if (frontend_state->frame_index == state->coarse_frame_index) break;
    FrontendAdvance(frontend, frontend_state);
  }
}

void CloseCoarseGate(OsviHotwordState* state) {
  state->coarse_fired = 0;
  state->fine_fired_index = -1;
  ResetDeepHotwordState(state->hotword_state);
}

bool CoarseStepEndsCall(OsviHotwordState* state, HotwordProcessResult* result) {
  const bool gate_was_open = state->coarse_fired != 0;
  state->coarse_frame_index = state->frontend_state.frame_index;
  int32_t num_coarse_results = 0;
  DeepHotwordResult* coarse_results = nullptr;
  const StagePassOutcome coarse =
      RunStagePass(CoarseStage(state), state, &num_coarse_results, &coarse_results);
  // A delayed coarse network gives no output on most steps; while the gate
  // is open such a step counts as a repeat of the firing that opened it.
  // Only a real firing reloads the pad, though: were the steps between
  // outputs to reload it too, any pad of one or more would never run out
  // and the gate would never close again.
  if (coarse.fired || (gate_was_open && !coarse.any_output)) {
    state->coarse_fired = 1;
    if (coarse.fired) state->coarse_pad_remaining = state->data->config.coarse_pad_frames;
    if (gate_was_open) {
      HotwordRunFinePass(state, result);
    } else {
      CatchUpFineStage(state, result);
    }
    if (result->hotword_detected) RunSpeakerPass(state, result);
    return FiringEndsCall(state, result);
  }
  if (!gate_was_open) return false;
  if (state->coarse_pad_remaining > 0) {
    --state->coarse_pad_remaining;
    return FineStepEndsCall(state, result);
  }
  CloseCoarseGate(state);
  return false;
}

bool StepEndsCall(OsviHotwordState* state, HotwordProcessResult* result) {
  if (state->data->coarse_hotword_nn_data != nullptr) return CoarseStepEndsCall(state, result);
  return FineStepEndsCall(state, result);
}

void CopyHotwordResult(const DeepHotwordResult& from, DeepHotwordResult* to) {
  ResultDetails* details = to->result_details;
  *to = from;
  to->result_details = details;
  const ResultDetails* source = from.result_details;
  details->frame_firing_indices_size = source->frame_firing_indices_size;
  if (source->frame_firing_indices_size > 0) {
    std::memcpy(details->frame_firing_indices, source->frame_firing_indices,
                sizeof(int64_t) * static_cast<size_t>(source->frame_firing_indices_size));
  }
}

void CopySpeakerResult(const DeepVerifierResult& from, DeepVerifierResult* to) {
  float* scores = to->speaker_scores;
  *to = from;
  to->speaker_scores = scores;
  if (from.num_speakers > 0) {
    std::memcpy(scores, from.speaker_scores,
                sizeof(float) * static_cast<size_t>(from.num_speakers));
  }
}

// Points the result at copies of what it reports, which later passes do
// not touch.
void KeepReportedResults(OsviHotwordState* state, HotwordProcessResult* result) {
  if (result->hotword_results != nullptr) {
    for (int32_t h = 0; h < result->num_hotword_results; ++h) {
      CopyHotwordResult(result->hotword_results[h], &state->reported_hotword_results[h]);
    }
    result->hotword_results = state->reported_hotword_results;
  }
  if (result->speaker_result != nullptr) {
    CopySpeakerResult(*result->speaker_result, &state->reported_speaker_result);
    result->speaker_result = &state->reported_speaker_result;
  }
}

int64_t IdealSamples(const OsviHotwordData* data) {
  return static_cast<int64_t>(data->frontend_data.frame_step) *
         data->frontend_data.OBSOLETE_stacker_step;
}

}  // namespace

int HotwordRunFinePass(OsviHotwordState* state, HotwordProcessResult* result) {
  const HotwordStage fine = FineStage(state);
  const StagePassOutcome outcome =
      RunStagePass(fine, state, &result->num_hotword_results, &result->hotword_results);
  bool fired = outcome.fired;
  if (!outcome.any_output && state->fine_fired_index != -1) {
    // Between the outputs of a delayed network the last firing stands, as
    // long as the last scored step's results still hold a firing phrase:
    // once that step no longer fired (or its low-confidence firing was
    // withdrawn), re-reporting it would detect with no phrase fired.
    int32_t* start_offsets = nullptr;
    GetDeepHotwordResults(fine.scoring_data, fine.scoring_state, &result->num_hotword_results,
                          &result->hotword_results, &start_offsets);
    fired = AnyPhraseFired(result);
  }
  result->hotword_detected = fired ? 1 : 0;
  if (fired) {
    state->fine_fired_index = state->frontend_state.frame_index;
    SetPhrasePowers(state, result);
  }
  return result->hotword_detected;
}

int HotwordProcessAudio(OsviHotwordState* state, const int16_t* samples, int32_t n,
                        int32_t* consumed, HotwordProcessResult* result) {
  const FrontendData* frontend = &state->data->frontend_data;
  FrontendState* frontend_state = &state->frontend_state;
  result->hotword_detected = 0;
  result->hotword_results = nullptr;
  result->num_hotword_results = 0;
  result->speaker_result = nullptr;
  *consumed = 0;
  int fruitless_rounds = 0;
  while (*consumed < n) {
    const int32_t accepted =
        FrontendAddSamples(samples + *consumed, n - *consumed, frontend, frontend_state);
    *consumed += accepted;
    bool stepped = false;
    while (FrontendProcessFrames(frontend, frontend_state)) {
      stepped = true;
      const bool ends = StepEndsCall(state, result);
      FrontendAdvance(frontend, frontend_state);
      if (ends) return result->hotword_detected;
    }
    // Once a round has used up the framer's frames it has room again, so
    // the next round takes samples; should the front end ever refuse them
    // and produce nothing twice over, stop rather than spin.
    fruitless_rounds = (accepted > 0 || stepped) ? 0 : fruitless_rounds + 1;
    if (fruitless_rounds >= 2) break;
  }
  return result->hotword_detected;
}

int HotwordProcessBuffer(OsviHotwordState* state, const int16_t* samples, int32_t n,
                         int32_t* consumed, HotwordProcessResult* result) {
  result->speech_detected = 1;
  HotwordProcessAudio(state, samples, n, consumed, result);
  const int64_t ideal = IdealSamples(state->data);
  if (n >= ideal && *consumed < ideal) {
    KeepReportedResults(state, result);
    HotwordProcessResult discarded;
    int32_t more = 0;
    HotwordProcessAudio(state, samples + *consumed, static_cast<int32_t>(ideal - *consumed), &more,
                        &discarded);
    *consumed += more;
  }
  return result->hotword_detected;
}

}  // namespace osvi
