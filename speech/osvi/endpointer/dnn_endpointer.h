// The DNN endpointer: finds the start and end of speech in a mono 16-bit
// stream. Each processing step takes one stacked window of feature frames
// from the front end, runs the model's small network, thresholds the speech
// posterior into a per-frame decision and advances the state machine, which
// reports the current label and the time at which it last changed.
//
//   EndpointerDataHolder* data = LoadDnnEndpointerData(model, size, 16000);
//   EndpointerStateHolder* ep = NewEndpointerState(data);
//   int32_t consumed = 0;
//   EndpointerEvent event;
//   while (DnnEndpointerProcess(ep, samples, n, &consumed, &event)) { ... }
//   FreeEndpointerHolder(ep);
//   FreeEndpointerHolder(data);
#ifndef OSVI_ENDPOINTER_DNN_ENDPOINTER_H_
#define OSVI_ENDPOINTER_DNN_ENDPOINTER_H_

#include <cstddef>
#include <cstdint>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/endpointer/endpointer_machine.h"
#include "speech/osvi/endpointer/endpointer_records.h"
#include "speech/osvi/frontend/frontend_config.h"
#include "speech/osvi/frontend/frontend_data.h"
#include "speech/osvi/frontend/frontend_state.h"
#include "speech/osvi/nn/frontend_to_nn_input.h"
#include "speech/osvi/nn/neural_net_data.h"
#include "speech/osvi/nn/neural_net_state.h"

namespace osvi {

struct DnnEndpointerParams {
  FrontendParams frontend_params;
};

// Derived once per model, read-only after.
struct DnnEndpointerData {
  DnnEndpointerConfig config;
  FrontendData frontend_data;
  NeuralNetData* ep_nn_data;
  // How a step's window is cut: one window over the front end's own
  // contexts, step 1, no rewind, laid out for the network's first layer.
  FrontendToNNInputData* stacker_data;
};

struct DnnEndpointerState {
  const DnnEndpointerData* ep_data;
  FrontendState* frontend_state;
  int32_t nn_input_size;
  int16_t* nn_input;  // nn_input_size values raised to a multiple of 4, zero-filled
  int32_t num_nn_outputs;
  NeuralNetState* nn_state;
  EndpointerMachineState* ep_machine_state;
};

// A loaded model. Everything, the holder included, lives in `alloc`.
struct EndpointerDataHolder {
  DnnEndpointerData* data;
  MemoryArena alloc;
  const uint8_t* model_id;  // into the model bytes, or null
  int32_t model_id_length;
};

// One endpointer on a loaded model; everything lives in `alloc`.
struct EndpointerStateHolder {
  DnnEndpointerState* state;
  MemoryArena alloc;
};

// What a processing step reports.
struct EndpointerEvent {
  int64_t event_timestamp_ms;
  int32_t event;  // 1 speech, 0 non-speech
};

// Loads a model file. The bytes must start at a 16-byte boundary and stay
// alive and unmoved as long as the data. Null, with everything released,
// when the file cannot be used: unreadable records, an unusable front end,
// network or machine setting, a step of audio whose size in bytes does not
// fit an int, a model id that runs past the file, or an id
// of 23 bytes or more that does not end in the model's checksum.
EndpointerDataHolder* LoadDnnEndpointerData(const uint8_t* model, size_t length,
                                            int32_t sample_rate);

// The derived data, or null with a line on standard error. An engine
// network's objects are released again when the build fails after making
// them.
DnnEndpointerData* PopulateDnnEndpointerData(const DnnEndpointerConfig* config,
                                             const DnnEndpointerParams* params,
                                             const NeuralNetConfig* nn_config, MemoryArena* arena);

// A new endpointer on loaded data, or null with everything released.
EndpointerStateHolder* NewEndpointerState(const EndpointerDataHolder* data_holder);

// Builds a state for `data` (into `state`, or a record from the arena).
// Null on failure; an engine network's inference object made on the way is
// released again.
DnnEndpointerState* AllocDnnEndpointerState(const DnnEndpointerData* data,
                                            DnnEndpointerState* state, MemoryArena* arena);

// Back to the state right after creation. Null is ignored.
void ResetDnnEndpointerState(EndpointerStateHolder* holder);

// Release the engine objects of the network (data) or of the network state
// (state), then the holder's arena with the holder in it. Null is ignored.
void FreeEndpointerHolder(EndpointerDataHolder* holder);
void FreeEndpointerHolder(EndpointerStateHolder* holder);

// At most one step: offers samples[*consumed .. n) to the front end and adds
// what it took to *consumed; when a stacked window is ready, runs the network
// and the machine, fills *event and returns 1. Returns 0 when no step ran
// (*event is left as it was).
int DnnEndpointerProcess(EndpointerStateHolder* holder, const int16_t* samples, int32_t n,
                         int32_t* consumed, EndpointerEvent* event);

// The model's id (null when it has none) and its length.
const uint8_t* GetModelId(const EndpointerDataHolder* holder);
int32_t GetModelIdLength(const EndpointerDataHolder* holder);

// The samples one step consumes: the front end's frame step in samples
// times its stacker step. Twice this, its size in bytes, fits an int: the
// load refuses a model whose step is larger.
int64_t IdealBufferSamples(const EndpointerDataHolder* holder);

}  // namespace osvi

#endif  // OSVI_ENDPOINTER_DNN_ENDPOINTER_H_
