// The derived data of a hotword model, built once at load and shared,
// read-only, by every recognizer made from it: the front end, the fine
// stage (network, window geometry, scoring), and the optional speaker-id and
// coarse stages.
//
// A stage is present when its network data is: `coarse_hotword_nn_data`
// marks the coarse stage (DropCoarseStage clears it and keeps the stacker),
// `speaker_id_nn_data` speaker verification.
#ifndef OSVI_HOTWORD_OSVI_HOTWORD_DATA_H_
#define OSVI_HOTWORD_OSVI_HOTWORD_DATA_H_

#include <cstdint>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/frontend/frontend_config.h"
#include "speech/osvi/frontend/frontend_data.h"
#include "speech/osvi/hotword/deep_hotword_data.h"
#include "speech/osvi/hotword/deep_verifier_data.h"
#include "speech/osvi/hotword/hotword_model_records.h"
#include "speech/osvi/nn/frontend_to_nn_input.h"
#include "speech/osvi/nn/neural_net_config.h"
#include "speech/osvi/nn/neural_net_data.h"

namespace osvi {

struct OsviHotwordParams {
  FrontendParams frontend_params;
};

struct OsviHotwordData {
  OsviHotwordConfig config;  // a copy of the file's
  FrontendData frontend_data;
  DeepHotwordData* hotword_data;
  NeuralNetData* hotword_nn_data;
  FrontendToNNInputData* hotword_frontend_to_nn_input_data;
  DeepVerifierData* speaker_id_data;
  NeuralNetData* speaker_id_nn_data;
  FrontendToNNInputData* speaker_id_frontend_to_nn_input_data;
  DeepHotwordData* coarse_hotword_data;
  NeuralNetData* coarse_hotword_nn_data;
  FrontendToNNInputData* coarse_hotword_frontend_to_nn_input_data;
};

// Builds the data from the file's configuration and networks (fine
// required, coarse and speaker-id optional). Null, after a line on
// standard error, when the model cannot give a working recognizer; the
// engine objects of networks built on the way are released again.
OsviHotwordData* PopulateOsviHotwordData(const OsviHotwordParams* params,
                                         const OsviHotwordConfig* config,
                                         const NeuralNetConfig* hotword_nn_config,
                                         const NeuralNetConfig* coarse_hotword_nn_config,
                                         const NeuralNetConfig* speaker_id_nn_config,
                                         MemoryArena* arena);

// Deletes the engine objects of the three networks (those present); they
// are not arena memory. Null is ignored.
void ReleaseHotwordDataEngines(OsviHotwordData* data);

}  // namespace osvi

#endif  // OSVI_HOTWORD_OSVI_HOTWORD_DATA_H_
