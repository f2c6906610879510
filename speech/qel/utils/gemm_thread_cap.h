// The low-precision matrix library runs every product on the calling
// thread: each build of the quantization code caps it at one worker thread
// from a static initialiser, when the library is loaded (the NEON build's,
// whose products are the only ones handed to it, and the plain build's).
#ifndef SPEECH_QEL_UTILS_GEMM_THREAD_CAP_H_
#define SPEECH_QEL_UTILS_GEMM_THREAD_CAP_H_

namespace qel {

// True once this build's initialiser has set the cap.
bool GemmThreadsCappedAtLoad();
namespace neon {
bool GemmThreadsCappedAtLoad();
}  // namespace neon

}  // namespace qel

#endif  // SPEECH_QEL_UTILS_GEMM_THREAD_CAP_H_
