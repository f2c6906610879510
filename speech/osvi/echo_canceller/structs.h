// The echo canceller's records: the configuration read from the record given
// to the Java class, the data derived from it and a sample rate once, and the
// mutable state of one stream. Everything lives in one MemoryArena.
#ifndef OSVI_ECHO_CANCELLER_STRUCTS_H_
#define OSVI_ECHO_CANCELLER_STRUCTS_H_

#include <cstdint>

#include "speech/osvi/echo_canceller/float_fft.h"
#include "speech/osvi/math/circular_buffer.h"
#include "speech/osvi/math/fft.h"

namespace osvi {

// ---- Configuration ----------------------------------------------------------

struct CrossCorrelationConfig {
  int32_t max_lag;
  float forgetting_factor;
};

struct SubbandEraserConfig {
  CrossCorrelationConfig cross_correlation_config;
  int16_t predictor_order;
  int32_t update_rate;
  float threshold;
};

struct EmptyStruct {
  int32_t empty_field;
};

struct LPCEraserConfig {
  SubbandEraserConfig subband_eraser_config;
};

// Chosen by EraserConfig.eraser_type.
enum EraserType : uint8_t {
  kProjectionEraser = 0,  // EmptyStruct
  kLpcEraser = 1,         // LPCEraserConfig
};

union EraserAdditionalConfig {
  EmptyStruct empty_struct;
  LPCEraserConfig lpc_eraser_config;
};

struct EraserConfig {
  int32_t support_ms;
  int32_t frequency_smoothing_iterations;
  uint8_t eraser_type;
  EraserAdditionalConfig additional_config;
};

struct AlignerConfig {
  int32_t min_reference_signal_ms;
  int32_t max_reference_signal_ms;
  int32_t min_mixed_signal_ms;
  int32_t max_mixed_signal_ms;
  float latch_threshold;
  int32_t signal_step_ms;
  int32_t slide_reference_signal;
};

struct EchoCancellerConfig {
  AlignerConfig aligner_config;
  EraserConfig eraser_config;
  int32_t sample_buffer_history_ms;
};

struct EchoCancellerParams {
  uint32_t sample_rate;
};

// ---- Derived data -----------------------------------------------------------

struct CrossCorrelationData {
  int32_t max_lag;
  float forgetting_factor;
};

struct SubbandEraserData {
  CrossCorrelationData cross_correlation_data;
  int16_t predictor_order;
  int32_t update_rate;
  float threshold;
};

struct LPCEraserData {
  int32_t window_size;
  float* window;  // square-root Hann, window_size entries
  SubbandEraserData subband_eraser_data;
};

struct AlignerData {
  int32_t min_reference_samples;
  int32_t max_reference_samples;
  int32_t min_mixed_samples;
  int32_t max_mixed_samples;
  int32_t max_fft_shift;  // bit length of the largest FFT size
  int32_t num_ffts;       // one FFT size per power of two, largest first
  FftData* sample_fft_data;
  FftData* inverse_fft_data;
  int32_t latch_threshold;  // Q15
  int32_t signal_step_samples;
  int32_t slide_reference_signal;
};

struct EraserData {
  int32_t frequency_smoothing_iterations;
  int32_t window_size;  // 2 * sample_step
  int16_t* window;      // Q12: square-root Hann for the LPC eraser, Hann otherwise
  int32_t sample_step;
  FloatFftData fft_data;
  FloatFftData clean_ifft_data;
  uint8_t eraser_type;
  LPCEraserData additional_data;  // built only for the LPC eraser
};

struct EchoCancellerData {
  AlignerData aligner_data;
  EraserData eraser_data;
  int32_t sample_buffer_history_samples;
};

// ---- State ------------------------------------------------------------------

// One bit per 32-bit word, oldest overwritten first.
struct CircularBitBuffer {
  int32_t capacity;
  int32_t* buffer;
  int32_t write;
  int32_t wrapped;  // 1 once `write` has gone round at least once
};

struct AlignerState {
  CircularBitBuffer reference_bit_buffer;
  CircularBitBuffer mixed_bit_buffer;
  int16_t prev_reference_sample;
  int16_t prev_mixed_sample;
  uint64_t reference_count;  // samples taken in since the reset
  uint64_t mixed_count;
  int32_t num_ffts;
  // Entry i transforms N_max >> i samples; all entries of one array share
  // the buffers of entry 0.
  FftState* reference_fft_state;
  FftState* mixed_fft_state;
  IfftState* inverse_fft_state;
  int32_t latched;
  int32_t num_reference_samples_needed_for_next_step;
  int32_t num_mixed_samples_needed_for_next_step;
};

struct AlignerResult {
  int32_t latched;
  int32_t estimated_lag;           // samples
  int32_t confidence;              // Q15
  int32_t peak_correlation_index;  // -1 when no valid peak
};

struct CrossCorrelationState {
  ComplexFloat* past_value_conjugate;  // dimension entries, a ring
  int32_t past_value_conjugate_head;
  ComplexFloat* cross_correlation;  // dimension entries, by lag
  int32_t dimension;                // max_lag + 1
};

struct SubbandEraserState {
  CrossCorrelationState auto_correlation_state;
  CrossCorrelationState cross_correlation_state;
  int32_t update_counter;
  int32_t predictor_order;
  ComplexFloat* past_reference_stft_coefficients;  // predictor_order entries, a ring
  int16_t past_reference_stft_coefficients_head;
  ComplexFloat* prediction_coefficient_conjugates;  // predictor_order entries
};

struct LPCEraserState {
  int32_t subband_eraser_states_size;
  SubbandEraserState* subband_eraser_states;
};

struct EraserState {
  CircularBuffer reference_sample_buffer;  // mirrored, size window_size
  CircularBuffer mixed_sample_buffer;      // mirrored, size window_size
  float* reference_frame_squared;          // num_bins entries
  ComplexFloat* reference_times_mixed_frame;
  int16_t* clean_sample_buffer;  // window_size entries
  int32_t clean_sample_buffer_used;
  FloatFftState reference_fft_state;
  FloatFftState mixed_fft_state;
  FloatIfftState clean_ifft_state;
  int32_t num_bins;  // bins erased: half the FFT size
  int32_t initial_samples_written;
  int32_t frame_size;                // window_size
  int16_t* fft_input_fixed_scratch;  // window_size entries
  uint8_t eraser_type;
  LPCEraserState additional_state;  // only for the LPC eraser
};

struct EchoCancellerState {
  AlignerState aligner_state;
  AlignerResult aligner_result;
  // Mixed samples the aligner has taken that must still wait for room in
  // mixed_buffer before they can be stored.
  int32_t aligner_mixed_samples_to_flush;
  EraserState eraser_state;
  CircularBuffer reference_buffer;
  CircularBuffer mixed_buffer;
  int32_t max_alignment_confidence;
};

}  // namespace osvi

#endif  // OSVI_ECHO_CANCELLER_STRUCTS_H_
