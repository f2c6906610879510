/*
 * Holds two tables of function pointers as function-local statics, so layers may keep the returned
 * references; initialisers must follow the struct's field order.
 */
#include "speech/qel/engines/net/impl/quantization_back_end.h"

namespace qel {

const QuantizationBackEnd& PlainQuantization() {
  static const QuantizationBackEnd kPlain{qel::PercentileRange, qel::DequantizeFromUint8,
                                          qel::QuantizedMatMul};
  return kPlain;
}

const QuantizationBackEnd& NeonQuantization() {
  static const QuantizationBackEnd kNeon{qel::neon::PercentileRange, qel::neon::DequantizeFromUint8,
                                         qel::neon::QuantizedMatMul};
  return kNeon;
}

}  // namespace qel
