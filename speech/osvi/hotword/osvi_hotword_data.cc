/*
 * Builds one OsviHotwordData in an arena from a hotword configuration and its fine, speaker and
 * coarse networks. PopulateOsviHotwordData checks the step and rewind, then fills the stages one
 * after another. Within a stage the network comes first, because its outputs and its first layer's
 * patch decide what the scoring and stacker data must look like. The front end is built last, from
 * the contexts of the stackers. When a stage fails, the rest are skipped, the network engines are
 * released and the caller gets null.
 */
#include "speech/osvi/hotword/osvi_hotword_data.h"

#include <cstdio>

#include "speech/osvi/hotword/deep_hotword_data_build.h"
#include "speech/osvi/hotword/deep_verifier_state.h"

namespace osvi {
namespace {

// Compared against 64-bit values before they are narrowed to int32_t.
constexpr int64_t kInt32Max = 2147483647;

// What one hotword stage (fine or coarse) is built from and into.
struct HotwordStageParts {
  const char* name;  // for messages
  const NeuralNetConfig* nn_config;
  const DeepHotwordConfig* scoring_config;
  const FrontendToNNInputConfig* stacker_config;  // null: the front end's own contexts
  // The three double pointers aim at fields of OsviHotwordData, so each result lands there as soon
  // as it is built, even if a later step fails.
  NeuralNetData** nn_data;
  DeepHotwordData** scoring_data;
  FrontendToNNInputData** stacker_data;
};

// Window i of a pass is copied whole into the network input, so it must
// not be larger than what the network reads.
bool WindowFitsNetwork(const char* stage, const FrontendToNNInputData* stacker,
                       const NeuralNetData* nn) {
  // An equal size passes, and so does a smaller one: CopyWindowToNetworkInput leaves zeros in the
  // rest of the input.
  if (stacker->window_size <= NeuralNetInputSize(nn)) return true;
  std::fprintf(stderr, "Hotword %s window of %d values exceeds its network input of %d.\n", stage,
               stacker->window_size, NeuralNetInputSize(nn));
  return false;
}

// Needs a finished network, as the patch of its first layer goes into the stacker's layout.
FrontendToNNInputData* PopulateStageStacker(const FrontendToNNInputConfig* stacker_config,
                                            const FrontendConfig* frontend_config,
                                            const NeuralNetData* nn, MemoryArena* arena) {
  return PopulateFrontendToNNInputData(stacker_config ? &stacker_config->stacker : nullptr,
                                       frontend_config, &nn->layers[0].patch, nullptr, arena);
}

// Shared by the fine and coarse stages. Each step uses the one before it: the network gives the
// spacing of posteriors, which the scoring data needs, and the stacker is then checked against the
// network's input size.
bool PopulateHotwordStage(const OsviHotwordConfig* config, const HotwordStageParts& stage,
                          MemoryArena* arena) {
  const int32_t stacker_step = config->frontend_config.OBSOLETE_stacker_step;
  NeuralNetData* nn = PopulateNeuralNetData(stacker_step, stage.nn_config, nullptr, arena);
  *stage.nn_data = nn;
  // The pointer is stored before this test, so when a later step fails ReleaseHotwordDataEngines
  // still finds the network.
  if (nn == nullptr) return false;
  // Posteriors come once per network output, every stacker step.
  const int64_t frames_between_posteriors =
      static_cast<int64_t>(stacker_step) * FramesBetweenOutputs(nn);
  // A stacker step of 3 and an output every 2 steps put posteriors 6 frames apart. The product is
  // taken in 64 bits because two large factors, such as 65536 and 65536, would overflow 32.
  if (frames_between_posteriors > kInt32Max) {
    std::fprintf(stderr, "Hotword %s posteriors %lld frames apart do not fit 32 bits.\n",
                 stage.name, static_cast<long long>(frames_between_posteriors));
    return false;
  }
  *stage.scoring_data = PopulateDeepHotwordData(config->frontend_config.frame_step_ms,
                                                static_cast<int32_t>(frames_between_posteriors),
                                                stage.scoring_config, nullptr, arena);
  if (*stage.scoring_data == nullptr) return false;
  // Spare outputs are accepted, but each target needs one: 5 outputs serve 4 targets, 3 do not.
  if (NeuralNetNumOutputs(nn) < (*stage.scoring_data)->num_targets) {
    std::fprintf(stderr, "Hotword %s network has %d outputs for %d targets.\n", stage.name,
                 NeuralNetNumOutputs(nn), (*stage.scoring_data)->num_targets);
    return false;
  }
  *stage.stacker_data =
      PopulateStageStacker(stage.stacker_config, &config->frontend_config, nn, arena);
  // The null test must come first, since WindowFitsNetwork reads the stacker.
  return *stage.stacker_data != nullptr && WindowFitsNetwork(stage.name, *stage.stacker_data, nn);
}

// Older files describe the speaker stacker's rewind in the verifier
// configuration; it replaces the stacker record's steps.
bool RewriteSpeakerStacker(const DeepVerifierConfig* verifier, int32_t stacker_step,
                           FrontendToNNInputConfig* stacker_config) {
  // The stacked count wins when both are given. Any negative value leaves it unset, whereas the
  // unstacked count is unset only at -1.
  const bool stacked = verifier->OBSOLETE_rewind_frames >= 0;
  const bool unstacked = !stacked && verifier->OBSOLETE_unstacked_rewind_frames != -1;
  if (!stacked && !unstacked) return true;
  if (stacker_config == nullptr) {
    std::fprintf(stderr, "Hotword speaker rewind needs a speaker_id_frontend_to_nn_input.\n");
    return false;
  }
  // The record is changed in place, so this must run before the speaker stacker is built from it.
  FrontendToNNInputStackerConfig* stacker = &stacker_config->stacker;
  int64_t rewind_steps;
  int32_t step;
  if (stacked) {
    rewind_steps = verifier->OBSOLETE_rewind_frames;
    step = stacker_step;
  } else {
    // Guards the division below. An unstacked rewind of 30 frames over a step of 3 becomes 10
    // rewind steps, and 31 frames also give 10, as the remainder is dropped.
    if (stacker->stacked_frame_step == 0) {
      std::fprintf(stderr, "Hotword speaker rewind of %d frames needs a stacked_frame_step.\n",
                   verifier->OBSOLETE_unstacked_rewind_frames);
      return false;
    }
    // In 64 bits: the most negative count over a step of -1 does not fit 32.
    rewind_steps = static_cast<int64_t>(verifier->OBSOLETE_unstacked_rewind_frames) /
                   stacker->stacked_frame_step;
    step = 1;
  }
  // The room for one more step is checked here because process_steps is rewind_steps + 1:
  // 2147483646 passes and 2147483647 is refused. An unstacked count of -6 over a step of 3 gives
  // -2 and is refused too.
  if (rewind_steps < 0 || rewind_steps + 1 > kInt32Max) {
    std::fprintf(stderr, "Hotword speaker rewind of %lld steps is out of range.\n",
                 static_cast<long long>(rewind_steps));
    return false;
  }
  stacker->rewind_steps = static_cast<int32_t>(rewind_steps);
  // A rewind of 10 steps means 11 to process, the rewound ones and one more.
  stacker->process_steps = static_cast<int32_t>(rewind_steps + 1);
  stacker->stacked_frame_step = step;
  return true;
}

bool PopulateSpeakerStage(const NeuralNetConfig* nn_config, OsviHotwordData* data,
                          MemoryArena* arena) {
  // The speaker stage is optional, so a missing network counts as success and leaves its fields in
  // data untouched.
  if (nn_config == nullptr) return true;
  OsviHotwordConfig* config = &data->config;
  if (config->speaker_id_config == nullptr) {
    std::fprintf(stderr, "Hotword speaker-id network has no speaker_id_config.\n");
    return false;
  }
  const int32_t stacker_step = config->frontend_config.OBSOLETE_stacker_step;
  data->speaker_id_nn_data = PopulateNeuralNetData(stacker_step, nn_config, nullptr, arena);
  if (data->speaker_id_nn_data == nullptr) return false;
  const int32_t dimension = NeuralNetNumOutputs(data->speaker_id_nn_data);
  // A network with exactly the limit's number of outputs still passes.
  if (dimension > kMaxDvectorDimension) {
    std::fprintf(stderr, "Hotword speaker-id network has %d outputs, more than %d.\n", dimension,
                 kMaxDvectorDimension);
    return false;
  }
  data->speaker_id_data = PopulateDeepVerifierData(config->speaker_id_config, arena);
  // The order matters: the rewrite changes speaker_id_frontend_to_nn_input, which
  // PopulateStageStacker reads right after.
  if (data->speaker_id_data == nullptr ||
      !RewriteSpeakerStacker(config->speaker_id_config, stacker_step,
                             config->speaker_id_frontend_to_nn_input)) {
    return false;
  }
  data->speaker_id_frontend_to_nn_input_data =
      PopulateStageStacker(config->speaker_id_frontend_to_nn_input, &config->frontend_config,
                           data->speaker_id_nn_data, arena);
  return data->speaker_id_frontend_to_nn_input_data != nullptr &&
         WindowFitsNetwork("speaker-id", data->speaker_id_frontend_to_nn_input_data,
                           data->speaker_id_nn_data);
}

bool PopulateFineStage(const NeuralNetConfig* nn_config, OsviHotwordData* data,
                       MemoryArena* arena) {
  // Unlike the speaker and coarse networks, the fine network is required, so its absence fails the
  // whole build.
  if (nn_config == nullptr) {
    std::fprintf(stderr, "Hotword model has no hotword_nn_config.\n");
    return false;
  }
  const OsviHotwordConfig* config = &data->config;
  const HotwordStageParts stage = {"fine",
                                   nn_config,
                                   &config->hotword_config,
                                   config->hotword_frontend_to_nn_input,
                                   &data->hotword_nn_data,
                                   &data->hotword_data,
                                   &data->hotword_frontend_to_nn_input_data};
  return PopulateHotwordStage(config, stage, arena);
}

bool PopulateCoarseStage(const NeuralNetConfig* nn_config, OsviHotwordData* data,
                         MemoryArena* arena) {
  // Without a coarse network there is nothing to build, and a coarse_hotword_config given alone is
  // ignored.
  if (nn_config == nullptr) return true;
  const OsviHotwordConfig* config = &data->config;
  if (config->coarse_hotword_config == nullptr) {
    std::fprintf(stderr, "Hotword coarse network has no coarse_hotword_config.\n");
    return false;
  }
  const HotwordStageParts stage = {"coarse",
                                   nn_config,
                                   config->coarse_hotword_config,
                                   config->coarse_hotword_frontend_to_nn_input,
                                   &data->coarse_hotword_nn_data,
                                   &data->coarse_hotword_data,
                                   &data->coarse_hotword_frontend_to_nn_input_data};
  return PopulateHotwordStage(config, stage, arena);
}

// The front end keeps as much context as the most demanding stacker needs.
bool PopulateHotwordFrontend(const OsviHotwordParams* params, OsviHotwordData* data,
                             MemoryArena* arena) {
  // Read only after the three stages have run. The entry of a skipped optional stage is whatever
  // its field held from the allocation, and the count passed below must match this array.
  const FrontendToNNInputData* stackers[] = {data->hotword_frontend_to_nn_input_data,
                                             data->speaker_id_frontend_to_nn_input_data,
                                             data->coarse_hotword_frontend_to_nn_input_data};
  int32_t left = -1;
  int32_t right = -1;
  ComputeStackerContexts(stackers, 3, &left, &right);
  return PopulateFrontendData(&data->config.frontend_config, &params->frontend_params, left, right,
                              &data->frontend_data, arena) != nullptr;
}

// Checks that must come before anything divides by the stacker step or
// sizes a ring from the rewind.
bool StepAndRewindUsable(const OsviHotwordConfig* config) {
  if (config->frontend_config.OBSOLETE_stacker_step < 1) {
    std::fprintf(stderr, "Hotword OBSOLETE_stacker_step %d is below 1.\n",
                 config->frontend_config.OBSOLETE_stacker_step);
    return false;
  }
  if (config->rewind_frames < 0) {
    std::fprintf(stderr, "Hotword rewind_frames %d is negative.\n", config->rewind_frames);
    return false;
  }
  // Every recognizer keeps this many frames of features for the coarse
  // catch-up; like the stackers' contexts it is bounded, so that no file
  // makes each recognizer ask for gigabytes of history.
  if (config->rewind_frames > kMaxStackerContext) {
    std::fprintf(stderr, "Hotword rewind_frames %d is more than %d.\n", config->rewind_frames,
                 kMaxStackerContext);
    return false;
  }
  return true;
}

}  // namespace

OsviHotwordData* PopulateOsviHotwordData(const OsviHotwordParams* params,
                                         const OsviHotwordConfig* config,
                                         const NeuralNetConfig* hotword_nn_config,
                                         const NeuralNetConfig* coarse_hotword_nn_config,
                                         const NeuralNetConfig* speaker_id_nn_config,
                                         MemoryArena* arena) {
  // Checked before allocating, so a refused configuration takes nothing from the arena.
  if (!StepAndRewindUsable(config)) return nullptr;
  OsviHotwordData* data =
      static_cast<OsviHotwordData*>(ArenaAlloc(arena, 16, sizeof(OsviHotwordData), 1));
  if (data == nullptr) {
    std::fprintf(stderr, "Failed to alloc OsviHotwordData.\n");
    return nullptr;
  }
  // Nested records are still shared with the caller through the copied pointers, so the speaker
  // rewrite also shows in the caller's stacker record. No other field is set here, although
  // skipped stages leave theirs as they are, so the code relies on ArenaAlloc returning zeroed
  // memory.
  data->config = *config;
  // Evaluation stops at the first failure. The front end has to stay last, because its contexts
  // come from the stackers the other calls build.
  if (!PopulateFineStage(hotword_nn_config, data, arena) ||
      !PopulateSpeakerStage(speaker_id_nn_config, data, arena) ||
      !PopulateCoarseStage(coarse_hotword_nn_config, data, arena) ||
      !PopulateHotwordFrontend(params, data, arena)) {
    // Only the engines are released; the struct's own memory stays with the arena.
    ReleaseHotwordDataEngines(data);
    return nullptr;
  }
  return data;
}

// Also runs on a partly built struct, where networks not reached or not configured have no engine
// to release.
void ReleaseHotwordDataEngines(OsviHotwordData* data) {
  if (data == nullptr) return;
  ReleaseNeuralNetDataEngine(data->hotword_nn_data);
  ReleaseNeuralNetDataEngine(data->speaker_id_nn_data);
  ReleaseNeuralNetDataEngine(data->coarse_hotword_nn_data);
}

}  // namespace osvi
