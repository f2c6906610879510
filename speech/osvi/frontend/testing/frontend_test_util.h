// Test support for the front end: configurations, signals and a driver that
// collects every frame the pipeline produces (and, through
// scoped_arena.h, the arenas its tests use).
#ifndef OSVI_FRONTEND_TESTING_FRONTEND_TEST_UTIL_H_
#define OSVI_FRONTEND_TESTING_FRONTEND_TEST_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/frontend/frontend_config.h"
#include "speech/osvi/frontend/frontend_data.h"
#include "speech/osvi/frontend/frontend_state.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "testing/scoped_arena.h"

namespace osvi_testing {

// The usual speech front end: 25 ms frames every 10 ms, pre-emphasis 0.97,
// 40 channels from 125 to 7500 Hz, log output with scale 1000, spectral
// subtraction at its defaults, no PCAN, no gain control, and a stacked
// window of one frame consumed one frame at a time. Every nested record
// takes its record defaults.
osvi::FrontendConfig DefaultFrontendConfig();

// Every field of `config`, nested records included, as a FrontendConfig
// record of a model file.
Record FrontendConfigRecord(const osvi::FrontendConfig& config);

// A deterministic test signal at 16 kHz: silence, tones, a chirp, noise
// bursts and a loud passage.
std::vector<int16_t> SyntheticSignal(size_t samples, uint32_t seed = 1);

// Feeds `samples` in chunks whose sizes come from `next_chunk` (called with
// the samples left; a result of 0 or more than left is clamped), produces
// every frame with a stacked window of one frame consumed frame by frame,
// and returns the frames. The data must have left and right contexts 0 and
// a step of 1.
using ChunkSizes = std::function<size_t(size_t left)>;
std::vector<std::vector<int16_t>> CollectFrames(const osvi::FrontendData* data,
                                                osvi::FrontendState* state,
                                                const std::vector<int16_t>& samples,
                                                const ChunkSizes& next_chunk);

}  // namespace osvi_testing

#endif  // OSVI_FRONTEND_TESTING_FRONTEND_TEST_UTIL_H_
