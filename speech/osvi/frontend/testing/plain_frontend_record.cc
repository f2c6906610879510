/*
 * Nests a filterbank and a spectral-subtraction record inside the front-end record, each setting
 * written under its field number, and returns the whole by value.
 */
#include "speech/osvi/frontend/testing/plain_frontend_record.h"

namespace osvi_testing {

Record PlainFrontendRecord(const PlainFrontendRecipe& settings) {
  Record filterbank;
  filterbank.I32(2, settings.channels)
      .F32(3, settings.upper_band_hz)
      .F32(4, settings.lower_band_hz)
      .I32(5, 64);
  // min_signal_remaining 1.0 with PCAN off turns spectral subtraction off,
  // so a long tone keeps its level.
  Record spectral_subtraction;
  spectral_subtraction.F32(2, 1.0f);
  Record frontend;
  frontend.U32(1, settings.frame_step_ms)
      .U32(2, settings.frame_size_ms)
      .F32(3, 0.0f)
      .I32(4, settings.left_context)
      .I32(5, settings.right_context)
      .I32(6, settings.stacker_step)
      .Inline(7, filterbank)
      .Inline(8, spectral_subtraction);
  // At 0 or below, field 9 is left out altogether, so the record carries no gain-control part
  // rather than a disabled one.
  if (settings.gain_control_buffer_ms > 0.0f) {
    frontend.Inline(9, Record().I32(1, 1).F32(5, settings.gain_control_buffer_ms));
  }
  return frontend;
}

}  // namespace osvi_testing
