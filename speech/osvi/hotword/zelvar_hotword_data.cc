#include "speech/osvi/hotword/zelvar_hotword_data.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "speech/osvi/data/model_id.h"
#include "speech/osvi/data/read_buffer.h"
#include "speech/osvi/data/resource_caps.h"
#include "speech/osvi/hotword/hotword_budget.h"
#include "speech/osvi/hotword/speaker_model.h"

namespace osvi {
namespace {

// The id's last 23 bytes must be the checksum of the file. A short id or a
// mismatch fails quietly; an id outside the file (its length sent again
// with a larger value) is malformed input and says so.
bool ModelIdAccepted(const uint8_t* model, size_t length, const OsviHotwordDataFile* file) {
  const size_t id_length = file->model_id_length;
  const uint8_t* id = file->model_id;
  const bool inside = id >= model && static_cast<size_t>(id - model) <= length &&
                      id_length <= length - static_cast<size_t>(id - model);
  if (!inside) {
    std::fprintf(stderr, "Hotword model_id of %zu bytes runs past the end of the model.\n",
                 id_length);
    return false;
  }
  if (id_length < kModelIdChecksumBytes) return false;
  uint8_t checksum[kModelIdChecksumBytes];
  return ComputeModelId(model, length, checksum) &&
         std::memcmp(checksum, id + id_length - kModelIdChecksumBytes, kModelIdChecksumBytes) == 0;
}

bool HasLayers(const NeuralNetConfig* nn, const char* name) {
  if (nn->num_layers > 0 && nn->layers != nullptr) return true;
  std::fprintf(stderr, "Hotword %s network has no layers.\n", name);
  return false;
}

// Files of minor version 0 were written for an older runtime: their hotword
// networks' last layer is unrectified, and their speaker network's output
// is the int8 activations of its last but one layer.
bool ApplyLegacyPatch(OsviHotwordDataFile* file) {
  NeuralNetConfig* hotword_nets[] = {file->hotword_nn_config, file->coarse_hotword_nn_config};
  const char* names[] = {"fine", "coarse"};
  for (int i = 0; i < 2; ++i) {
    NeuralNetConfig* nn = hotword_nets[i];
    if (nn == nullptr) continue;
    if (!HasLayers(nn, names[i])) return false;
    nn->layers[nn->num_layers - 1].activation_type = 1;
  }
  NeuralNetConfig* speaker = file->speaker_id_nn_config;
  if (speaker != nullptr) {
    speaker->output_function = 2;
    if (speaker->model_type != kEngineNetwork) {
      if (!HasLayers(speaker, "speaker-id")) return false;
      speaker->num_layers -= 1;
    }
  }
  return true;
}

}  // namespace

ZelvarHotwordData* LoadOsviHotwordData(const uint8_t* model, size_t length, int32_t sample_rate,
                                       MemoryArena* arena) {
  // Weights and biases are used in place; their 16-byte alignment counts
  // from the first byte of the model.
  if (reinterpret_cast<uintptr_t>(model) % 16 != 0) {
    std::fprintf(stderr, "Hotword model bytes must start at a 16-byte boundary.\n");
    return nullptr;
  }
  ZelvarHotwordData* holder =
      static_cast<ZelvarHotwordData*>(ArenaAlloc(arena, 16, sizeof(ZelvarHotwordData), 1));
  if (holder == nullptr) return nullptr;
  ReadBuffer buffer = {model, length, 0};
  OsviHotwordDataFile file;
  int ok = 0;
  if (ReadOsviHotwordDataFile(&buffer, &file, &ok, arena) == nullptr || !ok) return nullptr;
  if (file.model_id_length != 0 && file.model_id != nullptr) {
    if (!ModelIdAccepted(model, length, &file)) return nullptr;
    holder->model_id = file.model_id;
    holder->model_id_length = file.model_id_length;
  }
  OsviHotwordParams params;
  params.frontend_params.sample_rate = static_cast<uint32_t>(sample_rate);
  if (file.minor_version == 0 && !ApplyLegacyPatch(&file)) return nullptr;
  holder->osvi_hotword_data =
      PopulateOsviHotwordData(&params, &file.config, file.hotword_nn_config,
                              file.coarse_hotword_nn_config, file.speaker_id_nn_config, arena);
  return holder->osvi_hotword_data != nullptr ? holder : nullptr;
}

namespace {

// Every recognizer on data above the caps would be refused: such a model is
// refused at once, counted with the one model slot of a verifying
// recognizer.
bool RecognizersFitCaps(const ZelvarHotwordData* holder) {
  const OsviHotwordData* data = holder->osvi_hotword_data;
  return HotwordRecognizerWithinCaps(data, data->speaker_id_nn_data != nullptr ? 1 : 0) != 0;
}

}  // namespace

ZelvarHotwordData* NewZelvarHotwordData(const uint8_t* model, size_t length, int32_t sample_rate) {
  MemoryArena arena;
  InitHeapArena(&arena);
  // The records read and the data derived from a model stay within a bound
  // of its size.
  SetArenaLimit(&arena, static_cast<size_t>(ModelDataByteCap(length)));
  ZelvarHotwordData* holder = LoadOsviHotwordData(model, length, sample_rate, &arena);
  if (holder == nullptr || holder->osvi_hotword_data->hotword_data == nullptr ||
      !RecognizersFitCaps(holder)) {
    if (holder != nullptr) ReleaseHotwordDataEngines(holder->osvi_hotword_data);
    FreeArena(&arena);
    return nullptr;
  }
  // From here on the holder's copy is the arena.
  holder->alloc = arena;
  return holder;
}

void DropCoarseStage(ZelvarHotwordData* holder) {
  if (holder == nullptr) return;
  OsviHotwordData* data = holder->osvi_hotword_data;
  ReleaseNeuralNetDataEngine(data->coarse_hotword_nn_data);
  data->config.coarse_pad_frames = 0;
  data->config.coarse_hotword_config = nullptr;
  data->coarse_hotword_data = nullptr;
  data->coarse_hotword_nn_data = nullptr;
}

void FreeZelvarHotwordData(ZelvarHotwordData* holder) {
  if (holder == nullptr) return;
  ReleaseHotwordDataEngines(holder->osvi_hotword_data);
  // The holder lies inside its own arena: copy the arena out first.
  MemoryArena arena = holder->alloc;
  FreeArena(&arena);
}

const uint8_t* GetModelId(const ZelvarHotwordData* holder) {
  return holder != nullptr ? holder->model_id : nullptr;
}

int32_t GetModelIdLength(const ZelvarHotwordData* holder) {
  return holder != nullptr ? holder->model_id_length : 0;
}

int32_t NumHotwordPhrases(const ZelvarHotwordData* holder) {
  if (holder == nullptr) return 0;
  return holder->osvi_hotword_data->hotword_data->num_hotwords;
}

int IsSpeakerVerificationEnabled(const ZelvarHotwordData* holder) {
  return holder != nullptr && holder->osvi_hotword_data->speaker_id_nn_data != nullptr;
}

int32_t SerializedSpeakerModelSize(const ZelvarHotwordData* holder) {
  if (!IsSpeakerVerificationEnabled(holder)) return 0;
  const int32_t dimension = NeuralNetNumOutputs(holder->osvi_hotword_data->speaker_id_nn_data);
  return static_cast<int32_t>(SerializedSpeakerModelBytes(dimension));
}

int32_t MaxVoiceUnlockImpostorAttempts(const ZelvarHotwordData* holder) {
  if (!IsSpeakerVerificationEnabled(holder)) return 0;
  return holder->osvi_hotword_data->speaker_id_data->max_voice_unlock_impostor_attempts;
}

int64_t IdealBufferSamples(const ZelvarHotwordData* holder) {
  if (holder == nullptr) return 0;
  const FrontendData* frontend = &holder->osvi_hotword_data->frontend_data;
  return static_cast<int64_t>(frontend->frame_step) * frontend->OBSOLETE_stacker_step;
}

}  // namespace osvi
