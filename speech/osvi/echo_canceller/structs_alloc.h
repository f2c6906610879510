// Builders, allocators and resets of the echo canceller's data and state.
// Every builder takes its target (allocated from the arena, 16-byte aligned
// and zeroed, when null) and returns it, or null on unusable input (with a
// line on standard error) or arena exhaustion.
#ifndef OSVI_ECHO_CANCELLER_STRUCTS_ALLOC_H_
#define OSVI_ECHO_CANCELLER_STRUCTS_ALLOC_H_

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/echo_canceller/structs.h"

namespace osvi {

// Data derived once from a configuration and a sample rate.
EchoCancellerData* PopulateEchoCancellerData(const EchoCancellerParams* params,
                                             const EchoCancellerConfig* config,
                                             EchoCancellerData* data, MemoryArena* arena);
AlignerData* PopulateAlignerData(const EchoCancellerParams* params, const AlignerConfig* config,
                                 AlignerData* data, MemoryArena* arena);
EraserData* PopulateEraserData(const EchoCancellerParams* params, const EraserConfig* config,
                               EraserData* data, MemoryArena* arena);
LPCEraserData* PopulateLPCEraserData(int32_t window_size, const LPCEraserConfig* config,
                                     LPCEraserData* data, MemoryArena* arena);

// A duration in samples: ms x rate as a wrapping 32-bit product, divided by
// 1000 as unsigned values.
int32_t EchoCancellerMsToSamples(int32_t ms, uint32_t rate);

// The eraser's hop: half the support in samples, rounded.
int32_t EraserSampleStep(uint32_t rate, int32_t support_ms);

// The samples each of the stream's two rings holds.
uint32_t EchoCancellerRingSize(const EchoCancellerData* data);

// The state of one stream, reset.
EchoCancellerState* AllocEchoCancellerState(const EchoCancellerData* data,
                                             EchoCancellerState* state, MemoryArena* arena);
AlignerState* AllocAlignerState(const AlignerData* data, AlignerState* state, MemoryArena* arena);
EraserState* AllocEraserState(const EraserData* data, EraserState* state, MemoryArena* arena);
int AllocCircularBitBuffer(int32_t capacity, CircularBitBuffer* bits, MemoryArena* arena);
int AllocLPCEraserState(const LPCEraserData* data, int32_t num_bins, LPCEraserState* state,
                        MemoryArena* arena);
int AllocSubbandEraserState(const SubbandEraserData* data, SubbandEraserState* state,
                            MemoryArena* arena);
int AllocCrossCorrelationState(int32_t dimension, CrossCorrelationState* state,
                               MemoryArena* arena);

void ResetEchoCancellerState(EchoCancellerState* state);
// The reset, then the sample counts of the first evaluation.
void InitAlignerState(const AlignerData* data, AlignerState* state);
void ResetAlignerState(AlignerState* state);
void ResetCircularBitBuffer(CircularBitBuffer* bits);
void InitAlignerResult(AlignerResult* result);
void ResetEraserState(EraserState* state);
void ResetSubbandEraserState(SubbandEraserState* state);
void ResetCrossCorrelationState(CrossCorrelationState* state);

}  // namespace osvi

#endif  // OSVI_ECHO_CANCELLER_STRUCTS_ALLOC_H_
