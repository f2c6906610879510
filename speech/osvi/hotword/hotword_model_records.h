// The records of a hotword model file. The file is headed by the magic
// 0x7373 and the version 6; it holds the hotword configuration (front end,
// the scoring of each stage, the stackers, the speaker verifier) and up to
// three networks: the fine hotword network (required by the loader), a
// coarse network that gates it and a speaker-id network. When the file
// carries a model id, the id is its last field and ends in the checksum.
//
// Every record keeps its fields in declaration order; blobs point into the
// model buffer.
#ifndef OSVI_HOTWORD_HOTWORD_MODEL_RECORDS_H_
#define OSVI_HOTWORD_HOTWORD_MODEL_RECORDS_H_

#include <cstdint>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/data/read_buffer.h"
#include "speech/osvi/data/record_reader.h"
#include "speech/osvi/frontend/frontend_config.h"
#include "speech/osvi/hotword/deep_verifier_data.h"
#include "speech/osvi/nn/frontend_to_nn_input.h"
#include "speech/osvi/nn/neural_net_config.h"

namespace osvi {

constexpr int16_t kHotwordFileMagic = 0x7373;
constexpr int16_t kHotwordFileVersion = 6;

// One wake phrase: its targets in the order in which they must fire.
struct HotwordConfig {
  float threshold;             // 1, required
  float lower_threshold;       // 5, default -1.0 (the threshold)
  float enrollment_threshold;  // 6, default -1.0 (the threshold)
  int16_t num_targets;         // 2, required
  const int16_t* target_ids;   // 3, num_targets, aligned 2, required
  int32_t phrase_size;         // 251, default 0
  const char* phrase;          // 4, phrase_size bytes, not zero-terminated
};

// One output of a stage's network.
struct TargetConfig {
  int16_t smoothing_window_size;  // 1, required, frames
  float threshold;                // 2, required
};

// The scoring of one stage.
struct DeepHotwordConfig {
  int32_t num_hotwords;         // 1, required
  int32_t num_targets;          // 2, required
  HotwordConfig* hotwords;      // 3, num_hotwords records, required
  TargetConfig* targets;        // 4, num_targets records, required
  int32_t sliding_window_size;  // 5, required, frames
};

struct OsviHotwordConfig {
  int32_t flags;                                                 // 1, default 0
  FrontendConfig frontend_config;                                // 2, inline, required
  DeepHotwordConfig hotword_config;                              // 3, inline, required
  FrontendToNNInputConfig* hotword_frontend_to_nn_input;         // 10, optional
  DeepVerifierConfig* speaker_id_config;                         // 4, optional
  FrontendToNNInputConfig* speaker_id_frontend_to_nn_input;      // 11, optional
  DeepHotwordConfig* coarse_hotword_config;                      // 5, optional
  FrontendToNNInputConfig* coarse_hotword_frontend_to_nn_input;  // 12, optional
  int32_t rewind_frames;                                         // 6, default 0
  int32_t coarse_pad_frames;                                     // 7, default 0
  int32_t audio_pad_ms;                                          // 8, default 0
  int32_t maximum_audio_preamble_ms;                             // 9, default 2000
};

struct OsviHotwordDataFile {
  int32_t minor_version;                      // 5, default 0
  OsviHotwordConfig config;                   // 1, inline, required
  NeuralNetConfig* hotword_nn_config;         // 2, optional
  NeuralNetConfig* coarse_hotword_nn_config;  // 3, optional
  NeuralNetConfig* speaker_id_nn_config;      // 4, optional
  uint16_t model_id_length;                   // 254, default 0
  const uint8_t* model_id;                    // 255, model_id_length bytes, aligned 16
};

extern const RecordRecipe kHotwordConfigRecipe;
extern const RecordRecipe kTargetConfigRecipe;
extern const RecordRecipe kDeepHotwordConfigRecipe;
extern const RecordRecipe kOsviHotwordConfigRecipe;
extern const RecordRecipe kOsviHotwordDataFileRecipe;

HotwordConfig* ReadHotwordConfig(ReadBuffer* buffer, HotwordConfig* obj, int* ok,
                                 MemoryArena* arena);
TargetConfig* ReadTargetConfig(ReadBuffer* buffer, TargetConfig* obj, int* ok, MemoryArena* arena);
DeepHotwordConfig* ReadDeepHotwordConfig(ReadBuffer* buffer, DeepHotwordConfig* obj, int* ok,
                                         MemoryArena* arena);
OsviHotwordConfig* ReadOsviHotwordConfig(ReadBuffer* buffer, OsviHotwordConfig* obj, int* ok,
                                         MemoryArena* arena);
OsviHotwordDataFile* ReadOsviHotwordDataFile(ReadBuffer* buffer, OsviHotwordDataFile* obj, int* ok,
                                             MemoryArena* arena);

}  // namespace osvi

#endif  // OSVI_HOTWORD_HOTWORD_MODEL_RECORDS_H_
