// Gives every external name of one kissfft build the osvi_s16_ prefix, so the
// 16-bit fixed-point and the float builds link into one library.
#ifndef OSVI_KISSFFT_S16_NAMES_H_
#define OSVI_KISSFFT_S16_NAMES_H_
#define kiss_fft_alloc osvi_s16_kiss_fft_alloc
#define kiss_fft osvi_s16_kiss_fft
#define kiss_fft_stride osvi_s16_kiss_fft_stride
#define kiss_fft_cleanup osvi_s16_kiss_fft_cleanup
#define kiss_fft_next_fast_size osvi_s16_kiss_fft_next_fast_size
#define kiss_fftr_alloc osvi_s16_kiss_fftr_alloc
#define kiss_fftr osvi_s16_kiss_fftr
#define kiss_fftri osvi_s16_kiss_fftri
#define kiss_fft_cpx osvi_s16_kiss_fft_cpx
#define kiss_fft_state osvi_s16_kiss_fft_state
#define kiss_fft_cfg osvi_s16_kiss_fft_cfg
#define kiss_fftr_state osvi_s16_kiss_fftr_state
#define kiss_fftr_cfg osvi_s16_kiss_fftr_cfg
#endif
