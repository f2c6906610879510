// Readers of the echo canceller's configuration record and its nested
// records. The record has no header; every absent field takes its default,
// so an empty record gives the default configuration.
#ifndef OSVI_ECHO_CANCELLER_CONFIG_READER_H_
#define OSVI_ECHO_CANCELLER_CONFIG_READER_H_

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/data/read_buffer.h"
#include "speech/osvi/echo_canceller/structs.h"

namespace osvi {

// Each reads one record at buffer->pos into `config`, or into a record
// allocated from the arena when `config` is null. *ok receives 1 and the
// record is returned, or the failure is written to standard error, *ok
// receives 0 and null is returned.
EchoCancellerConfig* ReadEchoCancellerConfig(ReadBuffer* buffer, EchoCancellerConfig* config,
                                             int* ok, MemoryArena* arena);
AlignerConfig* ReadAlignerConfig(ReadBuffer* buffer, AlignerConfig* config, int* ok,
                                 MemoryArena* arena);
EraserConfig* ReadEraserConfig(ReadBuffer* buffer, EraserConfig* config, int* ok,
                               MemoryArena* arena);
LPCEraserConfig* ReadLPCEraserConfig(ReadBuffer* buffer, LPCEraserConfig* config, int* ok,
                                     MemoryArena* arena);
EmptyStruct* ReadEmptyStruct(ReadBuffer* buffer, EmptyStruct* config, int* ok, MemoryArena* arena);
SubbandEraserConfig* ReadSubbandEraserConfig(ReadBuffer* buffer, SubbandEraserConfig* config,
                                             int* ok, MemoryArena* arena);
CrossCorrelationConfig* ReadCrossCorrelationConfig(ReadBuffer* buffer,
                                                   CrossCorrelationConfig* config, int* ok,
                                                   MemoryArena* arena);

}  // namespace osvi

#endif  // OSVI_ECHO_CANCELLER_CONFIG_READER_H_
