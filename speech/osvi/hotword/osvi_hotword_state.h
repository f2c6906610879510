// One hotword recognizer on loaded hotword data: the front end's state (its
// frame counter is the recognizer's clock), one network input shared by
// the fine, coarse and speaker-id networks, the scoring and network states
// of each stage, the coarse gate, and the enrolled speaker models. Each
// recognizer owns its state in one heap arena; the data are only read.
//
//   ZelvarHotwordState* recognizer = NewZelvarHotwordState(data, 1);
//   HotwordProcessResult result;
//   int32_t consumed = 0;
//   HotwordProcessBuffer(recognizer->osvi_hotword_state, samples, n, &consumed, &result);
//   FreeZelvarHotwordState(recognizer);
#ifndef OSVI_HOTWORD_OSVI_HOTWORD_STATE_H_
#define OSVI_HOTWORD_OSVI_HOTWORD_STATE_H_

#include <cstdint>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/frontend/frontend_state.h"
#include "speech/osvi/hotword/deep_hotword_state.h"
#include "speech/osvi/hotword/deep_verifier_state.h"
#include "speech/osvi/hotword/osvi_hotword_data.h"
#include "speech/osvi/hotword/speaker_id_pass.h"
#include "speech/osvi/hotword/speaker_model.h"
#include "speech/osvi/hotword/zelvar_hotword_data.h"
#include "speech/osvi/nn/neural_net_state.h"

namespace osvi {

struct OsviHotwordState {
  const OsviHotwordData* data;
  FrontendState frontend_state;
  int32_t nn_input_size;  // the largest input of the networks run here
  int16_t* nn_input;      // nn_input_size raised to a multiple of 4
  int32_t num_nn_outputs;
  DeepHotwordState* hotword_state;
  NeuralNetState* hotword_nn_state;
  int64_t fine_fired_index;      // frame of the last fine firing; -1 since the gate closed
  int32_t coarse_fired;          // the coarse gate is open
  int64_t coarse_frame_index;    // frame of the last coarse step; -1 after reset
  int32_t coarse_pad_remaining;  // steps the gate stays open without a coarse firing
  DeepHotwordState* coarse_hotword_state;
  NeuralNetState* coarse_nn_state;
  int32_t coarse_num_nn_outputs;
  DeepVerifierState* speaker_id_state;  // null without verification or models
  NeuralNetState* speaker_id_nn_state;
  int32_t speaker_id_models_size;
  DeepVerifierSpeakerModel** speaker_id_models;  // null entries without verification
  int32_t enrollment_mode;
  // A call that runs a second pass reports copies of the first pass's
  // results, since the second pass goes on writing the live ones.
  DeepHotwordResult* reported_hotword_results;  // one per fine phrase
  DeepVerifierResult reported_speaker_result;
};

struct ZelvarHotwordState {
  OsviHotwordState* osvi_hotword_state;
  MemoryArena alloc;  // holds everything, this holder included
};

// What one processing call reports.
struct HotwordProcessResult {
  int32_t speech_detected;  // always 1
  int32_t hotword_detected;
  DeepHotwordResult* hotword_results;        // the fine stage's phrases, or null
  int32_t num_hotword_results;               // 0 when the fine stage did not run in the call
  const DeepVerifierResult* speaker_result;  // or null
};

// A recognizer with `num_speaker_models` enrolled-speaker slots on `data`,
// in a new heap arena. Null, with everything released, when the state
// cannot be built ("Error creating hotword state").
ZelvarHotwordState* NewZelvarHotwordState(const ZelvarHotwordData* data,
                                          int32_t num_speaker_models);

// Builds the state in `arena` and resets it. Null on failure, after
// releasing the engine objects made on the way.
OsviHotwordState* AllocOsviHotwordState(const OsviHotwordData* data, int32_t num_speaker_models,
                                        MemoryArena* arena);

// Back to the state after creation: gate closed, windows empty, enrolment
// off. Speaker models keep their content.
void ResetOsviHotwordState(OsviHotwordState* state);

// Deletes the engine objects of the three network states, then frees the
// arena with the holder in it. Null is ignored.
void FreeZelvarHotwordState(ZelvarHotwordState* holder);
void ReleaseHotwordStateEngines(OsviHotwordState* state);

// Enrolment mode scores phrases against their enrolment thresholds and
// reports low-confidence firings. A null holder is ignored.
void SetEnrollmentMode(ZelvarHotwordState* holder, int32_t flag);

// The speaker-id network and models as the speaker-id pass takes them.
SpeakerIdStage HotwordSpeakerIdStage(const OsviHotwordState* state);

}  // namespace osvi

#endif  // OSVI_HOTWORD_OSVI_HOTWORD_STATE_H_
