/*
 * Builds, resets and frees the mutable state of one recognizer over shared, read-only hotword
 * data. Creation runs from NewZelvarHotwordState, which owns the arena, through
 * AllocOsviHotwordState to the allocators of each stage, and ends in a reset. The coarse and
 * speaker-id stages are skipped when their network data, or the speaker models, are missing, so
 * the reset tests their pointers first. Engine objects live outside the arena, so teardown has to
 * release them before the arena is freed.
 */
#include "speech/osvi/hotword/osvi_hotword_state.h"

#include <cstdio>
#include <cstring>

#include "speech/osvi/data/resource_caps.h"
#include "speech/osvi/frontend/frontend_state.h"
#include "speech/osvi/hotword/hotword_budget.h"
#include "speech/osvi/nn/neural_net_data.h"

namespace osvi {
namespace {

// Both conditions are needed: a network with 0 model slots, or slots without the network, leaves
// the speaker-id stage unbuilt. Sizing and allocation share this test, so they agree on whether
// the speaker network can run.
bool HasSpeakerModels(const OsviHotwordData* data, int32_t num_speaker_models) {
  return data->speaker_id_nn_data != nullptr && num_speaker_models > 0;
}

// The networks share one input buffer, so it takes the largest input among those built. With
// inputs of 400 (fine), 240 (coarse) and 640 (speaker-id) the result is 640, but 400 when there
// are no speaker models.
int32_t LargestNetworkInput(const OsviHotwordData* data, int32_t num_speaker_models) {
  int32_t size = NeuralNetInputBufferSize(data->hotword_nn_data);
  if (data->coarse_hotword_nn_data != nullptr) {
    const int32_t coarse = NeuralNetInputBufferSize(data->coarse_hotword_nn_data);
    if (coarse > size) size = coarse;
  }
  if (HasSpeakerModels(data, num_speaker_models)) {
    const int32_t speaker = NeuralNetInputBufferSize(data->speaker_id_nn_data);
    if (speaker > size) size = speaker;
  }
  return size;
}

bool AllocFineStage(const OsviHotwordData* data, OsviHotwordState* state, MemoryArena* arena) {
  state->hotword_state = AllocDeepHotwordState(data->hotword_data, arena);
  state->hotword_nn_state =
      AllocNeuralNetState(data->hotword_frontend_to_nn_input_data, data->hotword_nn_data, arena);
  state->num_nn_outputs = NeuralNetNumOutputs(data->hotword_nn_data);
  return state->hotword_state != nullptr && state->hotword_nn_state != nullptr;
}

bool AllocCoarseStage(const OsviHotwordData* data, OsviHotwordState* state, MemoryArena* arena) {
  // An absent stage is not a failure: true lets AllocStateParts carry on.
  if (data->coarse_hotword_nn_data == nullptr) return true;
  state->coarse_num_nn_outputs = NeuralNetNumOutputs(data->coarse_hotword_nn_data);
  state->coarse_hotword_state = AllocDeepHotwordState(data->coarse_hotword_data, arena);
  state->coarse_nn_state = AllocNeuralNetState(data->coarse_hotword_frontend_to_nn_input_data,
                                               data->coarse_hotword_nn_data, arena);
  return state->coarse_hotword_state != nullptr && state->coarse_nn_state != nullptr;
}

bool AllocSpeakerStage(const OsviHotwordData* data, int32_t num_speaker_models,
                       OsviHotwordState* state, MemoryArena* arena) {
  if (!HasSpeakerModels(data, num_speaker_models)) return true;
  state->speaker_id_state =
      AllocDeepVerifierState(data->speaker_id_data, NeuralNetNumOutputs(data->speaker_id_nn_data),
                             num_speaker_models, arena);
  state->speaker_id_nn_state = AllocNeuralNetState(data->speaker_id_frontend_to_nn_input_data,
                                                   data->speaker_id_nn_data, arena);
  // The models below are made from speaker_id_state, so it must exist first.
  if (state->speaker_id_state == nullptr || state->speaker_id_nn_state == nullptr) return false;
  for (int32_t i = 0; i < num_speaker_models; ++i) {
    state->speaker_id_models[i] =
        AllocDeepVerifierSpeakerModel(data->speaker_id_data, state->speaker_id_state, arena);
    if (state->speaker_id_models[i] == nullptr) return false;
  }
  return true;
}

// Room for the copies of what a call reports (see reported_hotword_results),
// shaped like the live results.
bool AllocReportedResults(const OsviHotwordData* data, int32_t num_speaker_models,
                          OsviHotwordState* state, MemoryArena* arena) {
  const DeepHotwordData* fine = data->hotword_data;
  if (!AllocArrayOf(0, fine->num_hotwords, 1, 16, &state->reported_hotword_results, arena)) {
    return false;
  }
  // Each phrase has its own number of targets, so each copy gets its own index array: phrases with
  // 3 and 5 targets get arrays of 3 and 5.
  for (int32_t h = 0; h < fine->num_hotwords; ++h) {
    ResultDetails* details = nullptr;
    if (!AllocArrayOf(0, 1, 1, 16, &details, arena) ||
        !AllocArrayOf(0, fine->hotwords[h].num_targets, 1, 16, &details->frame_firing_indices,
                      arena)) {
      return false;
    }
    details->frame_firing_indices_size = fine->hotwords[h].num_targets;
    state->reported_hotword_results[h].result_details = details;
  }
  if (!HasSpeakerModels(data, num_speaker_models)) return true;
  return AllocArrayOf(0, num_speaker_models, 1, 16, &state->reported_speaker_result.speaker_scores,
                      arena) != 0;
}

bool AllocStateParts(const OsviHotwordData* data, int32_t num_speaker_models,
                     OsviHotwordState* state, MemoryArena* arena) {
  if (AllocFrontendState(data->config.rewind_frames, &data->frontend_data, &state->frontend_state,
                         arena) == nullptr ||
      !AllocFineStage(data, state, arena)) {
    return false;
  }
  state->nn_input_size = LargestNetworkInput(data, num_speaker_models);
  state->speaker_id_models_size = num_speaker_models;
  // The chain stops at the first failure, and its order matters: the speaker_id_models array must
  // exist before AllocSpeakerStage writes the models into it. The network input is rounded up to a
  // multiple of 4, so 642 values get room for 644.
  return AllocCoarseStage(data, state, arena) &&
         AllocArrayOf(0, state->nn_input_size, 4, 16, &state->nn_input, arena) &&
         AllocArrayOf(0, num_speaker_models, 1, 16, &state->speaker_id_models, arena) &&
         AllocSpeakerStage(data, num_speaker_models, state, arena) &&
         AllocReportedResults(data, num_speaker_models, state, arena);
}

}  // namespace

OsviHotwordState* AllocOsviHotwordState(const OsviHotwordData* data, int32_t num_speaker_models,
                                        MemoryArena* arena) {
  // Zero is accepted and gives a recognizer without the speaker-id stage.
  if (num_speaker_models < 0) {
    std::fprintf(stderr, "A hotword recognizer cannot hold %d speaker models.\n",
                 num_speaker_models);
    return nullptr;
  }
  OsviHotwordState* state =
      static_cast<OsviHotwordState*>(ArenaAlloc(arena, 16, sizeof(OsviHotwordState), 1));
  if (state == nullptr) {
    std::fprintf(stderr, "Failed to alloc OsviHotwordState.\n");
    return nullptr;
  }
  // Only the pointer is kept, so the data must outlive the state.
  state->data = data;
  if (!AllocStateParts(data, num_speaker_models, state, arena)) {
    // The arena stays the caller's to free, but the engine objects are not in it, and after a null
    // return the caller has no way to reach them.
    ReleaseHotwordStateEngines(state);
    return nullptr;
  }
  ResetOsviHotwordState(state);
  return state;
}

ZelvarHotwordState* NewZelvarHotwordState(const ZelvarHotwordData* data,
                                          int32_t num_speaker_models) {
  if (data == nullptr || data->osvi_hotword_data == nullptr) return nullptr;
  if (!HotwordRecognizerWithinCaps(data->osvi_hotword_data, num_speaker_models)) return nullptr;
  MemoryArena arena;
  InitHeapArena(&arena);
  // Set before the first allocation, so that the holder counts against the limit too.
  SetArenaLimit(&arena, static_cast<size_t>(kMaxStateBytes));
  ZelvarHotwordState* holder =
      static_cast<ZelvarHotwordState*>(ArenaAlloc(&arena, 16, sizeof(ZelvarHotwordState), 1));
  if (holder != nullptr) {
    holder->osvi_hotword_state =
        AllocOsviHotwordState(data->osvi_hotword_data, num_speaker_models, &arena);
  }
  if (holder == nullptr || holder->osvi_hotword_state == nullptr) {
    // The local arena is still the owner here, whichever allocation failed; AllocOsviHotwordState
    // has already released any engine objects.
    FreeArena(&arena);
    return nullptr;
  }
  // From here on the holder's copy is the arena.
  holder->alloc = arena;
  return holder;
}

void ResetOsviHotwordState(OsviHotwordState* state) {
  ResetFrontendState(&state->frontend_state);
  if (state->nn_input != nullptr) {
    std::memset(state->nn_input, 0, sizeof(int16_t) * static_cast<size_t>(state->nn_input_size));
  }
  ResetDeepHotwordState(state->hotword_state);
  ResetNeuralNetState(state->hotword_nn_state);
  state->fine_fired_index = -1;
  // The gate closes with no pad left, so steps granted before the reset cannot hold it open.
  state->coarse_fired = 0;
  state->coarse_frame_index = -1;
  state->coarse_pad_remaining = 0;
  if (state->coarse_hotword_state != nullptr) ResetDeepHotwordState(state->coarse_hotword_state);
  if (state->coarse_nn_state != nullptr) ResetNeuralNetState(state->coarse_nn_state);
  if (state->speaker_id_state != nullptr) ResetDeepVerifierState(state->speaker_id_state);
  if (state->speaker_id_nn_state != nullptr) ResetNeuralNetState(state->speaker_id_nn_state);
  // A caller that wants enrolment has to call SetEnrollmentMode again after a reset.
  state->enrollment_mode = 0;
}

// Also runs on a state whose construction stopped midway and on one without the optional stages,
// so the speaker-id and coarse pointers passed on can be null.
void ReleaseHotwordStateEngines(OsviHotwordState* state) {
  if (state == nullptr) return;
  ReleaseNeuralNetStateEngine(state->hotword_nn_state);
  ReleaseNeuralNetStateEngine(state->speaker_id_nn_state);
  ReleaseNeuralNetStateEngine(state->coarse_nn_state);
}

void FreeZelvarHotwordState(ZelvarHotwordState* holder) {
  if (holder == nullptr) return;
  // This has to come first, since the network states are reached through arena memory.
  ReleaseHotwordStateEngines(holder->osvi_hotword_state);
  // The arena record lies in the memory it manages, so FreeArena works on a stack copy instead of
  // a record that disappears under it.
  MemoryArena arena = holder->alloc;
  FreeArena(&arena);
}

// Stores the flag as given and resets nothing. The state needs no null test, since
// NewZelvarHotwordState never returns a holder without one.
void SetEnrollmentMode(ZelvarHotwordState* holder, int32_t flag) {
  if (holder == nullptr) return;
  holder->osvi_hotword_state->enrollment_mode = flag;
}

// Gathers borrowed pointers, valid only as long as the state and its data. Without speaker models
// verifier_state is null, which is what makes a pass do nothing.
SpeakerIdStage HotwordSpeakerIdStage(const OsviHotwordState* state) {
  const OsviHotwordData* data = state->data;
  SpeakerIdStage stage;
  stage.verifier_data = data->speaker_id_data;
  stage.nn_data = data->speaker_id_nn_data;
  stage.stacker_data = data->speaker_id_frontend_to_nn_input_data;
  stage.nn_state = state->speaker_id_nn_state;
  stage.verifier_state = state->speaker_id_state;
  stage.models = state->speaker_id_models;
  return stage;
}

}  // namespace osvi
