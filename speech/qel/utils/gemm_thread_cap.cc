// Compiled twice: as the plain build and, as a generated copy, as the NEON
// build (build_namespace.h); each copy holds one initialiser.
#include "speech/qel/utils/gemm_thread_cap.h"

#include "quarvel/quantized_gemm.h"
#include "speech/qel/utils/build_namespace.h"

namespace qel {
QEL_BEGIN_BUILD_NAMESPACE

namespace {

bool CapGemmThreads() {
  quarvel::SetGemmMaxThreads(1);
  return true;
}

const bool kGemmThreadsCapped = CapGemmThreads();

}  // namespace

bool GemmThreadsCappedAtLoad() { return kGemmThreadsCapped; }

QEL_END_BUILD_NAMESPACE
}  // namespace qel
