/*
 * Predicts the echo in one complex frequency bin as a weighted sum of the newest reference values
 * and subtracts it from the mixed value. SubbandEraserStep drives the rest: it feeds two running
 * correlations when the reference is loud enough, pushes the reference into a separate ring,
 * predicts with the coefficients at hand and then, when the counter meets the rate, solves for new
 * ones. The solvers turn the correlations into conjugated coefficients, through which the learning
 * reaches later predictions.
 */
#include "speech/osvi/echo_canceller/subband_eraser.h"

#include "speech/osvi/math/int_arith.h"

namespace osvi {
namespace {

inline ComplexFloat Conj(ComplexFloat a) { return {a.real, -a.imag}; }

inline ComplexFloat Mul(ComplexFloat a, ComplexFloat b) {
  return {a.real * b.real - a.imag * b.imag, a.real * b.imag + a.imag * b.real};
}

inline ComplexFloat Add(ComplexFloat a, ComplexFloat b) {
  return {a.real + b.real, a.imag + b.imag};
}

inline ComplexFloat Sub(ComplexFloat a, ComplexFloat b) {
  return {a.real - b.real, a.imag - b.imag};
}

inline ComplexFloat Scale(float s, ComplexFloat a) { return {s * a.real, s * a.imag}; }

inline ComplexFloat Div(ComplexFloat a, float d) { return {a.real / d, a.imag / d}; }

inline float Norm(ComplexFloat a) { return a.real * a.real + a.imag * a.imag; }

// The index of the k-th newest entry of a ring of `size` entries whose next
// free slot is `head`.
inline int32_t NewestIndex(int32_t head, int32_t k, int32_t size) {
  // With size 3 and head 1 the newest entry is at 0, and k = 2 gives 1 - 1 - 2 = -2, which wraps
  // to 1. The size must be positive.
  int32_t index = head - 1 - k;
  while (index < 0) index += size;
  return index;
}

// Order 1: conj(w0) = conj(c0) a0.re / |a0|^2. A silent bin (a zero
// auto-correlation) would give 0 / 0 and turn the whole frame into NaN
// through the inverse FFT, so it keeps its coefficient instead.
void SolveOrder1(const ComplexFloat* a, const ComplexFloat* c, ComplexFloat* w_conj) {
  const float denominator = a[0].real * a[0].real + a[0].imag * a[0].imag;
  // The test is on the squared value, so an a0 whose square underflows to zero also keeps its
  // coefficient.
  if (denominator == 0.0f) return;
  w_conj[0].real = c[0].real * a[0].real / denominator;
  w_conj[0].imag = -c[0].imag * a[0].real / denominator;
}

// Replaces an exact zero only; any other value, however small or negative, passes through
// unchanged.
inline float NonZeroDeterminant(float d) { return d == 0.0f ? 1e-6f : d; }

// Closed form for T = [[a0, a1*], [a1, a0]], already conjugated term by term. With a0 = 2, a1 = 1
// and c = (3, 0) the determinant is 3 and the result is (2, -1).
void SolveOrder2(const ComplexFloat* a, const ComplexFloat* c, ComplexFloat* w_conj) {
  const float a0 = a[0].real;
  const float d = NonZeroDeterminant(a0 * a0 - Norm(a[1]));
  w_conj[0] = Div(Sub(Scale(a0, Conj(c[0])), Mul(a[1], Conj(c[1]))), d);
  w_conj[1] = Div(Sub(Scale(a0, Conj(c[1])), Mul(Conj(a[1]), Conj(c[0]))), d);
}

// Cramer's rule on T w = c with T = [[a0, a1*, a2*], [a1, a0, a1*],
// [a2, a1, a0]] (a0 real): w_i = sum_j C_ji c_j / D with the cofactors C.
void SolveOrder3(const ComplexFloat* a, const ComplexFloat* c, ComplexFloat* w_conj) {
  const float a0 = a[0].real;
  const ComplexFloat a1 = a[1];
  const ComplexFloat a2 = a[2];
  const ComplexFloat a1_squared = Mul(a1, a1);
  // The term a1^2 a2* and its conjugate add up to twice a real part, so the determinant is real
  // and dividing by a float is enough.
  const float d = NonZeroDeterminant(
      a0 * (a0 * a0 - 2.0f * Norm(a1) - Norm(a2)) + 2.0f * Mul(a1_squared, Conj(a2)).real);
  const ComplexFloat a0c = {a0, 0.0f};
  const ComplexFloat c00 = {a0 * a0 - Norm(a1), 0.0f};
  const ComplexFloat c01 = Sub(Mul(Conj(a1), a2), Scale(a0, a1));
  const ComplexFloat c02 = Sub(a1_squared, Scale(a0, a2));
  const ComplexFloat c10 = Sub(Mul(Conj(a2), a1), Scale(a0, Conj(a1)));
  const ComplexFloat c11 = {a0 * a0 - Norm(a2), 0.0f};
  // T is unchanged by a flip about its anti-diagonal, so three of the nine cofactors repeat
  // earlier ones.
  const ComplexFloat c12 = c01;
  const ComplexFloat c20 = Sub(Mul(Conj(a1), Conj(a1)), Mul(Conj(a2), a0c));
  const ComplexFloat c21 = c10;
  const ComplexFloat c22 = c00;
  const ComplexFloat w0 = Add(Add(Mul(c00, c[0]), Mul(c10, c[1])), Mul(c20, c[2]));
  const ComplexFloat w1 = Add(Add(Mul(c01, c[0]), Mul(c11, c[1])), Mul(c21, c[2]));
  const ComplexFloat w2 = Add(Add(Mul(c02, c[0]), Mul(c12, c[1])), Mul(c22, c[2]));
  w_conj[0] = Conj(Div(w0, d));
  w_conj[1] = Conj(Div(w1, d));
  w_conj[2] = Conj(Div(w2, d));
}

}  // namespace

void UpdateCrossCorrelation(CrossCorrelationState* state, ComplexFloat y, ComplexFloat x,
                            float forgetting_factor) {
  const int32_t dimension = state->dimension;
  state->past_value_conjugate[state->past_value_conjugate_head] = Conj(x);
  // The head moves before the loop, so that k = 0 finds the value just stored.
  state->past_value_conjugate_head = (state->past_value_conjugate_head + 1) % dimension;
  const float keep = forgetting_factor;
  // The weights sum to 1, which keeps the estimate on the scale of the products: from zero, at a
  // factor of 0.5, a constant product of 2 gives 1, then 1.5.
  const float take = 1.0f - forgetting_factor;
  for (int32_t k = 0; k < dimension; ++k) {
    const ComplexFloat p =
        state->past_value_conjugate[NewestIndex(state->past_value_conjugate_head, k, dimension)];
    const ComplexFloat py = Mul(p, y);
    ComplexFloat* r = &state->cross_correlation[k];
    r->real = take * py.real + keep * r->real;
    r->imag = take * py.imag + keep * r->imag;
  }
}

void SolvePredictionCoefficients(SubbandEraserState* state) {
  const ComplexFloat* a = state->auto_correlation_state.cross_correlation;
  const ComplexFloat* c = state->cross_correlation_state.cross_correlation;
  ComplexFloat* w_conj = state->prediction_coefficient_conjugates;
  switch (state->predictor_order) {
    case 1:
      SolveOrder1(a, c, w_conj);
      break;
    case 2:
      SolveOrder2(a, c, w_conj);
      break;
    case 3:
      SolveOrder3(a, c, w_conj);
      break;
    default:
      break;
  }
}

ComplexFloat SubbandEraserStep(ComplexFloat r, ComplexFloat y, const SubbandEraserData* data,
                               SubbandEraserState* state) {
  const float forgetting_factor = data->cross_correlation_data.forgetting_factor;
  if (data->threshold < Norm(r)) {
    UpdateCrossCorrelation(&state->cross_correlation_state, y, r, forgetting_factor);
    // With r as both arguments, entry 0 becomes the running mean power. Both calls store the same
    // conj(r), which keeps the two rings in step.
    UpdateCrossCorrelation(&state->auto_correlation_state, r, r, forgetting_factor);
    // An update rate the counter never meets must not overflow it.
    state->update_counter = WrapAdd32(state->update_counter, 1);
  }

  const int32_t order = state->predictor_order;
  int32_t head = state->past_reference_stft_coefficients_head;
  // Pushed whatever the power, so a lag here counts frames, while a lag in the correlations counts
  // only frames learned from.
  state->past_reference_stft_coefficients[head] = r;
  head = head + 1 == order ? 0 : head + 1;
  state->past_reference_stft_coefficients_head = static_cast<int16_t>(head);

  ComplexFloat prediction = {0.0f, 0.0f};
  for (int32_t k = 0; k < order; ++k) {
    const ComplexFloat past = state->past_reference_stft_coefficients[NewestIndex(head, k, order)];
    prediction = Add(prediction, Mul(Conj(state->prediction_coefficient_conjugates[k]), past));
  }

  // Solving after the prediction means that new coefficients first act on the next frame. The
  // counter restarts at 0, so later solves are update_rate updates apart.
  if (state->update_counter == data->update_rate) {
    SolvePredictionCoefficients(state);
    state->update_counter = 0;
  }
  return Sub(y, prediction);
}

}  // namespace osvi
