/*
 * Fills the per-kind registries with the NEON counterparts of the plain layer factories. Each
 * plain factory is wrapped in a NeonLayerFactory, which delegates matching and creation to it and
 * marks the layers it makes. The uint8 factories are built with NeonQuantization(), while the
 * float ones take no back end.
 */
#include "speech/qel/engines/net/impl/neon_layer_factories.h"

#include <memory>

#include "speech/qel/engines/net/impl/convolution_layer.h"
#include "speech/qel/engines/net/impl/dnn_layer.h"
#include "speech/qel/engines/net/impl/dnn_with_aux_input_layer.h"
#include "speech/qel/engines/net/impl/float_lstm_layer.h"
#include "speech/qel/engines/net/impl/quantization_back_end.h"
#include "speech/qel/engines/net/impl/recurrent_layer.h"
#include "speech/qel/engines/net/impl/uint8_convolution_layer.h"
#include "speech/qel/engines/net/impl/uint8_dnn_layer.h"
#include "speech/qel/engines/net/impl/uint8_dnn_with_aux_input_layer.h"
#include "speech/qel/engines/net/impl/uint8_lstm_layer.h"
#include "speech/qel/engines/net/impl/uint8_recurrent_layer.h"

namespace qel {

// Each kind registers float before uint8, giving the order that neon_build_test.cc expects after
// the plain pair. A second call would add every twin again.
void RegisterNeonLayerFactories() {
  RegisterNeonLayerFactory<LstmLayerConfig>(std::make_unique<FloatLstmLayerFactory>());
  // The back end has to be passed here: the wrapper only sets the build mark, so a twin built with
  // the default would be marked NEON yet multiply with the plain quantization.
  RegisterNeonLayerFactory<LstmLayerConfig>(
      std::make_unique<Uint8LstmLayerFactory>(NeonQuantization()));
  RegisterNeonLayerFactory<ConvolutionLayerConfig>(
      std::make_unique<FloatConvolutionLayerFactory>());
  RegisterNeonLayerFactory<ConvolutionLayerConfig>(
      std::make_unique<Uint8ConvolutionLayerFactory>(NeonQuantization()));
  RegisterNeonLayerFactory<DnnLayerConfig>(std::make_unique<FloatDnnLayerFactory>());
  RegisterNeonLayerFactory<DnnLayerConfig>(
      std::make_unique<Uint8DnnLayerFactory>(NeonQuantization()));
  RegisterNeonLayerFactory<DnnWithAuxInputLayerConfig>(
      std::make_unique<FloatDnnWithAuxInputLayerFactory>());
  RegisterNeonLayerFactory<DnnWithAuxInputLayerConfig>(
      std::make_unique<Uint8DnnWithAuxInputLayerFactory>(NeonQuantization()));
  RegisterNeonLayerFactory<RecurrentLayerConfig>(std::make_unique<FloatRecurrentLayerFactory>());
  RegisterNeonLayerFactory<RecurrentLayerConfig>(
      std::make_unique<Uint8RecurrentLayerFactory>(NeonQuantization()));
}

}  // namespace qel
