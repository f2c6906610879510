// The quantization code a uint8 layer calls. The layer classes exist once;
// the factory that builds a layer gives it the plain build's quantization
// or, on processors with NEON, the NEON build's, whose QuantizedMatMul alone
// hands products to the low-precision matrix library.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_QUANTIZATION_BACK_END_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_QUANTIZATION_BACK_END_H_

#include "speech/qel/utils/quantization_utils.h"
#include "speech/qel/utils/quantized_matmul.h"

namespace qel {

struct QuantizationBackEnd {
  decltype(&qel::PercentileRange) percentile_range;
  decltype(&qel::DequantizeFromUint8) dequantize;
  decltype(&qel::QuantizedMatMul) quantized_matmul;
};

// The plain build's functions (namespace qel).
const QuantizationBackEnd& PlainQuantization();
// The NEON build's functions (namespace qel::neon).
const QuantizationBackEnd& NeonQuantization();

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_QUANTIZATION_BACK_END_H_
