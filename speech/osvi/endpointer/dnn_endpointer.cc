#include "speech/osvi/endpointer/dnn_endpointer.h"

#include <cstdio>
#include <cstring>

#include "speech/osvi/data/model_id.h"
#include "speech/osvi/data/read_buffer.h"
#include "speech/osvi/data/resource_caps.h"
#include "speech/osvi/endpointer/dnn_endpointer_budget.h"
#include "speech/osvi/frontend/feature_history.h"
#include "speech/osvi/frontend/frontend.h"
#include "speech/osvi/math/int_arith.h"
#include "speech/osvi/nn/run_neural_net.h"
#include "speech/osvi/nn/stacker.h"

namespace osvi {
namespace {

// The posterior is Q15: a threshold of 1.0 is 32768.
constexpr float kPosteriorScale = 32768.0f;

// Every step must give a posterior, or the machine's frame count would fall
// out of step with the audio. A layer gives no output on some steps when its
// delay is 2 or more, and in the first steps after a reset when it is a later
// layer whose input holds several outputs of the layer before (its delay
// counter starts below zero until that history has filled).
bool NetworkOutputsEveryStep(const NeuralNetData* nn) {
  if (nn->model_type != kOwnNetwork) return true;
  for (int32_t i = 0; i < nn->num_layers; ++i) {
    const LayerData& layer = nn->layers[i];
    if (layer.delay_before_output > 1) return false;
    if (i == 0 || layer.use_partial_input == 1) continue;
    const int32_t previous_outputs = nn->layers[i - 1].output_dimension;
    if (previous_outputs > 0 && layer.input_dimension / previous_outputs > 1) return false;
  }
  return true;
}

// The network half of the data build, with the checks the endpointer adds.
bool PopulateEndpointerNetwork(const DnnEndpointerConfig* config, const NeuralNetConfig* nn_config,
                               DnnEndpointerData* data, MemoryArena* arena) {
  if (nn_config == nullptr) {
    std::fprintf(stderr, "Endpointer model has no ep_nn_config.\n");
    return false;
  }
  data->ep_nn_data = PopulateNeuralNetData(0, nn_config, nullptr, arena);
  if (data->ep_nn_data == nullptr) return false;
  const int32_t outputs = NeuralNetNumOutputs(data->ep_nn_data);
  if (config->target_class < 0 || config->target_class >= outputs) {
    std::fprintf(stderr, "Endpointer target_class %d is not in 0 .. %d.\n", config->target_class,
                 outputs - 1);
    return false;
  }
  data->stacker_data = PopulateFrontendToNNInputData(
      nullptr, &config->frontend_config, &data->ep_nn_data->layers[0].patch, nullptr, arena);
  if (data->stacker_data == nullptr) return false;
  // The network state is built without the stacker (its first layer starts
  // undelayed), so its own window test does not cover this one.
  const int32_t input_size = NeuralNetInputSize(data->ep_nn_data);
  if (data->stacker_data->window_size > input_size) {
    std::fprintf(stderr, "Endpointer window of %d values does not fit the network input of %d.\n",
                 data->stacker_data->window_size, input_size);
    return false;
  }
  if (!NetworkOutputsEveryStep(data->ep_nn_data)) {
    std::fprintf(stderr, "Endpointer network must give an output at every step.\n");
    return false;
  }
  return true;
}

// A model id must lie inside the model before its last bytes are compared
// with the checksum or handed to Java. The reader's bounds make this hold
// for every file it accepts (it also refuses a length sent again after the
// id, which could otherwise claim more bytes than the id field held); the
// load tests it itself rather than rely on that.
bool ModelIdWithinModel(const uint8_t* model, size_t length, const uint8_t* id, size_t id_length) {
  if (id < model) return false;
  const size_t offset = static_cast<size_t>(id - model);
  return offset <= length && id_length <= length - offset;
}

bool ChecksumMatches(const uint8_t* model, size_t length, const uint8_t* id, size_t id_length) {
  uint8_t checksum[kModelIdChecksumBytes];
  if (!ComputeModelId(model, length, checksum)) return false;
  return std::memcmp(checksum, id + id_length - kModelIdChecksumBytes, kModelIdChecksumBytes) == 0;
}

// The samples one network step consumes.
int64_t StepSamples(const FrontendData& frontend) {
  return static_cast<int64_t>(frontend.frame_step) * frontend.OBSOLETE_stacker_step;
}

// Java reports the bytes of one step's audio in an int; a model whose step
// holds more cannot be driven from it.
bool IdealBufferFitsAnInt(const FrontendData& frontend) {
  const int64_t bytes = 2 * StepSamples(frontend);
  if (bytes > INT32_MAX) {
    std::fprintf(stderr, "Endpointer ideal buffer size of %lld bytes does not fit in an int.\n",
                 static_cast<long long>(bytes));
    return false;
  }
  return true;
}

void ReleaseDataEngines(DnnEndpointerData* data) {
  if (data != nullptr) ReleaseNeuralNetDataEngine(data->ep_nn_data);
}

}  // namespace

DnnEndpointerData* PopulateDnnEndpointerData(const DnnEndpointerConfig* config,
                                             const DnnEndpointerParams* params,
                                             const NeuralNetConfig* nn_config, MemoryArena* arena) {
  DnnEndpointerData* data =
      static_cast<DnnEndpointerData*>(ArenaAlloc(arena, 16, sizeof(DnnEndpointerData), 1));
  if (data == nullptr) return nullptr;
  data->config = *config;
  if (PopulateFrontendData(&config->frontend_config, &params->frontend_params, -1, -1,
                           &data->frontend_data, arena) == nullptr) {
    return nullptr;
  }
  if (!IdealBufferFitsAnInt(data->frontend_data)) return nullptr;
  // The machine is built per endpointer; refuse here settings that would
  // leave it no room, so that the model fails to load instead.
  if (!EndpointerMachineConfigUsable(config->ep_machine_config)) return nullptr;
  if (!PopulateEndpointerNetwork(config, nn_config, data, arena)) {
    ReleaseDataEngines(data);
    return nullptr;
  }
  return data;
}

EndpointerDataHolder* LoadDnnEndpointerData(const uint8_t* model, size_t length,
                                            int32_t sample_rate) {
  EndpointerDataHolder* holder = NewSelfHoldingArena<EndpointerDataHolder>();
  if (holder == nullptr) return nullptr;
  MemoryArena* arena = &holder->alloc;
  // The records read and the data derived from a model stay within a bound
  // of its size.
  SetArenaLimit(arena, static_cast<size_t>(ModelDataByteCap(length)));

  ReadBuffer buffer = {model, length, 0};
  DnnEndpointerDataFile file;
  int ok = 0;
  if (ReadDnnEndpointerDataFile(&buffer, &file, &ok, arena) == nullptr || !ok) {
    FreeArena(arena);
    return nullptr;
  }
  if (file.model_id != nullptr && file.model_id_length != 0) {
    if (!ModelIdWithinModel(model, length, file.model_id, file.model_id_length)) {
      std::fprintf(stderr, "Endpointer model_id of %u bytes runs past the end of the model.\n",
                   static_cast<unsigned>(file.model_id_length));
      FreeArena(arena);
      return nullptr;
    }
    holder->model_id = file.model_id;
    holder->model_id_length = file.model_id_length;
  }

  DnnEndpointerParams params;
  params.frontend_params.sample_rate = static_cast<uint32_t>(sample_rate);
  holder->data = PopulateDnnEndpointerData(&file.config, &params, file.ep_nn_config, arena);
  if (holder->data == nullptr) {
    FreeArena(arena);
    return nullptr;
  }
  // Every endpointer on these data would be refused: refuse the model.
  if (!DnnEndpointerWithinCaps(holder->data)) {
    FreeEndpointerHolder(holder);
    return nullptr;
  }
  // Only an id long enough to end in a checksum is tested; shorter ids are
  // names only.
  if (holder->model_id_length >= static_cast<int32_t>(kModelIdChecksumBytes) &&
      !ChecksumMatches(model, length, holder->model_id,
                       static_cast<size_t>(holder->model_id_length))) {
    FreeEndpointerHolder(holder);
    return nullptr;
  }
  return holder;
}

DnnEndpointerState* AllocDnnEndpointerState(const DnnEndpointerData* data,
                                            DnnEndpointerState* state, MemoryArena* arena) {
  if (state == nullptr) {
    state = static_cast<DnnEndpointerState*>(ArenaAlloc(arena, 16, sizeof(DnnEndpointerState), 1));
    if (state == nullptr) return nullptr;
  }
  state->ep_data = data;
  state->ep_machine_state = InitEndpointerMachine(nullptr, data->config.ep_machine_config, arena);
  if (state->ep_machine_state == nullptr) return nullptr;
  state->frontend_state = AllocFrontendState(1, &data->frontend_data, nullptr, arena);
  if (state->frontend_state == nullptr) return nullptr;

  state->nn_state = AllocNeuralNetState(nullptr, data->ep_nn_data, arena);
  if (state->nn_state == nullptr) return nullptr;
  state->num_nn_outputs = NeuralNetNumOutputs(data->ep_nn_data);
  state->nn_input_size = NeuralNetInputSize(data->ep_nn_data);
  if (!AllocArrayOf(0, NeuralNetInputBufferSize(data->ep_nn_data), 4, 16, &state->nn_input,
                    arena)) {
    ReleaseNeuralNetStateEngine(state->nn_state);
    state->nn_state = nullptr;
    return nullptr;
  }
  return state;
}

EndpointerStateHolder* NewEndpointerState(const EndpointerDataHolder* data_holder) {
  if (data_holder == nullptr || data_holder->data == nullptr) return nullptr;
  if (!DnnEndpointerWithinCaps(data_holder->data)) return nullptr;
  EndpointerStateHolder* holder = NewSelfHoldingArena<EndpointerStateHolder>();
  if (holder == nullptr) return nullptr;
  SetArenaLimit(&holder->alloc, static_cast<size_t>(kMaxStateBytes));
  holder->state = AllocDnnEndpointerState(data_holder->data, nullptr, &holder->alloc);
  if (holder->state == nullptr) {
    FreeArena(&holder->alloc);
    return nullptr;
  }
  return holder;
}

void ResetDnnEndpointerState(EndpointerStateHolder* holder) {
  if (holder == nullptr || holder->state == nullptr) return;
  DnnEndpointerState* state = holder->state;
  ResetFrontendState(state->frontend_state);
  const int32_t buffer_size = NeuralNetInputBufferSize(state->ep_data->ep_nn_data);
  std::memset(state->nn_input, 0, static_cast<size_t>(buffer_size) * sizeof(int16_t));
  ResetNeuralNetState(state->nn_state);
  ResetEndpointerMachine(state->ep_machine_state);
}

void FreeEndpointerHolder(EndpointerDataHolder* holder) {
  if (holder == nullptr) return;
  ReleaseDataEngines(holder->data);
  FreeArena(&holder->alloc);
}

void FreeEndpointerHolder(EndpointerStateHolder* holder) {
  if (holder == nullptr) return;
  if (holder->state != nullptr) ReleaseNeuralNetStateEngine(holder->state->nn_state);
  FreeArena(&holder->alloc);
}

int DnnEndpointerProcess(EndpointerStateHolder* holder, const int16_t* samples, int32_t n,
                         int32_t* consumed, EndpointerEvent* event) {
  DnnEndpointerState* state = holder->state;
  const DnnEndpointerData* data = state->ep_data;
  const FrontendData* frontend = &data->frontend_data;
  FrontendState* frontend_state = state->frontend_state;

  if (*consumed >= 0 && *consumed < n) {
    *consumed += FrontendAddSamples(samples + *consumed, n - *consumed, frontend, frontend_state);
  }
  if (!FrontendProcessFrames(frontend, frontend_state)) return 0;

  StackerIterator window;
  StackerBegin(data->stacker_data, frontend, frontend_state, 0, &window);
  StackerCopyWindow(&window, 0, state->nn_input);
  FrontendAdvance(frontend, frontend_state);

  const uint16_t* output = RunNeuralNet(state->nn_input, data->ep_nn_data, state->nn_state);
  // The load refuses networks that hold their output back; should one get
  // through, a step without output counts as non-speech so that the machine
  // keeps counting in step with the audio.
  int32_t decision = 0;
  if (output != nullptr) {
    const float posterior =
        static_cast<float>(static_cast<int16_t>(output[data->config.target_class]));
    decision = posterior >= data->config.threshold * kPosteriorScale ? 1 : 0;
  }
  EndpointerMachineState* machine = state->ep_machine_state;
  EndpointerMachineStep(decision, machine);

  // One frame step per machine step, although a step consumes a whole
  // stacker step of frames: callers see time in units of steps.
  event->event = machine->event;
  event->event_timestamp_ms = WrapMul64(machine->event_frame_index, frontend->frame_step_ms);
  return 1;
}

const uint8_t* GetModelId(const EndpointerDataHolder* holder) { return holder->model_id; }

int32_t GetModelIdLength(const EndpointerDataHolder* holder) { return holder->model_id_length; }

int64_t IdealBufferSamples(const EndpointerDataHolder* holder) {
  return StepSamples(holder->data->frontend_data);
}

}  // namespace osvi
