// The front end of the test models: log filterbank features with gain
// control and PCAN off and spectral subtraction keeping the whole signal,
// so that a tone's features hold their level and silence gives zeros.
// Hotword and endpointer test models both use it.
#ifndef OSVI_FRONTEND_TESTING_PLAIN_FRONTEND_RECORD_H_
#define OSVI_FRONTEND_TESTING_PLAIN_FRONTEND_RECORD_H_

#include <cstdint>

#include "speech/osvi/data/testing/record_writer.h"

namespace osvi_testing {

struct PlainFrontendRecipe {
  int32_t channels = 4;
  float lower_band_hz = 200.0f;
  float upper_band_hz = 3800.0f;
  uint32_t frame_step_ms = 10;
  uint32_t frame_size_ms = 10;
  int32_t left_context = 0;
  int32_t right_context = 0;
  int32_t stacker_step = 1;
  // Above 0: the gain control on, with this look-ahead.
  float gain_control_buffer_ms = 0.0f;
};

// A FrontendConfig record of these settings; every other field takes its
// record default (output scale 64 for the filterbank).
Record PlainFrontendRecord(const PlainFrontendRecipe& settings);

}  // namespace osvi_testing

#endif  // OSVI_FRONTEND_TESTING_PLAIN_FRONTEND_RECORD_H_
