// The 16-bit fixed-point real FFT. A translation unit includes this header or
// kiss_fftr_f32.h, never both (kissfft's headers guard against a second use).
#ifndef OSVI_KISS_FFTR_S16_H_
#define OSVI_KISS_FFTR_S16_H_
#ifdef OSVI_KISS_FFTR_F32_H_
#error "kiss_fftr_s16.h and kiss_fftr_f32.h cannot share a translation unit"
#endif
#include "third_party/kissfft/kissfft_s16_names.h"
#define FIXED_POINT 16
#include <kiss_fftr.h>
#endif
