// Conversions between floats and uint8 values of the engine's uint8 layers.
// They exist in two builds compiled from one source with the same behaviour:
// the plain build (namespace qel) for the plain layers and the NEON build
// (namespace qel::neon) for the NEON layers.
#ifndef SPEECH_QEL_UTILS_QUANTIZATION_UTILS_H_
#define SPEECH_QEL_UTILS_QUANTIZATION_UTILS_H_

#include <cstdint>

namespace qel {

// The plain build's functions in qel, the NEON build's twins in qel::neon.
#include "speech/qel/utils/quantization_utils_declarations.inc"
namespace neon {
#include "speech/qel/utils/quantization_utils_declarations.inc"
}  // namespace neon
}  // namespace qel

#endif  // SPEECH_QEL_UTILS_QUANTIZATION_UTILS_H_
