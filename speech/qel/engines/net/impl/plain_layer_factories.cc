/*
 * Fills the layer registries with the engine's plain factories, a float and a uint8 one for each
 * of five record types. The template argument picks the registry, and within each registry the
 * float factory goes in before the uint8 one. Each factory is created here and handed over by
 * unique_ptr, so nothing in this function owns one afterwards.
 */
#include "speech/qel/engines/net/impl/plain_layer_factories.h"

#include <memory>

#include "speech/qel/engines/net/impl/convolution_layer.h"
#include "speech/qel/engines/net/impl/dnn_layer.h"
#include "speech/qel/engines/net/impl/dnn_with_aux_input_layer.h"
#include "speech/qel/engines/net/impl/float_lstm_layer.h"
#include "speech/qel/engines/net/impl/layer_factory.h"
#include "speech/qel/engines/net/impl/recurrent_layer.h"
#include "speech/qel/engines/net/impl/uint8_convolution_layer.h"
#include "speech/qel/engines/net/impl/uint8_dnn_layer.h"
#include "speech/qel/engines/net/impl/uint8_dnn_with_aux_input_layer.h"
#include "speech/qel/engines/net/impl/uint8_lstm_layer.h"
#include "speech/qel/engines/net/impl/uint8_recurrent_layer.h"

namespace qel {

// Nothing here guards against a repeat: a second call would create and hand over ten more
// factories, so calling once is the caller's duty.
void RegisterPlainLayerFactories() {
  RegisterLayerFactory<LstmLayerConfig>(std::make_unique<FloatLstmLayerFactory>());
  RegisterLayerFactory<LstmLayerConfig>(std::make_unique<Uint8LstmLayerFactory>());
  RegisterLayerFactory<ConvolutionLayerConfig>(std::make_unique<FloatConvolutionLayerFactory>());
  RegisterLayerFactory<ConvolutionLayerConfig>(
      std::make_unique<Uint8ConvolutionLayerFactory>());
  RegisterLayerFactory<DnnLayerConfig>(std::make_unique<FloatDnnLayerFactory>());
  RegisterLayerFactory<DnnLayerConfig>(std::make_unique<Uint8DnnLayerFactory>());
  RegisterLayerFactory<DnnWithAuxInputLayerConfig>(
      std::make_unique<FloatDnnWithAuxInputLayerFactory>());
  RegisterLayerFactory<DnnWithAuxInputLayerConfig>(
      std::make_unique<Uint8DnnWithAuxInputLayerFactory>());
  // This factory matches records whose weight_type is TYPE_FLOAT.
  RegisterLayerFactory<RecurrentLayerConfig>(std::make_unique<FloatRecurrentLayerFactory>());
  RegisterLayerFactory<RecurrentLayerConfig>(
      std::make_unique<Uint8RecurrentLayerFactory>());
}

}  // namespace qel
