#include "speech/qel/engines/net/impl/plain_layer_factories.h"

#include <memory>

#include "speech/qel/engines/net/impl/dnn_layer.h"
#include "speech/qel/engines/net/impl/dnn_with_aux_input_layer.h"
#include "speech/qel/engines/net/impl/layer_factory.h"

namespace qel {

void RegisterPlainLayerFactories() {
  // lstm float, lstm uint8, convolution float, convolution uint8: not built
  // yet; their factories go here, in that order.
  RegisterLayerFactory<DnnLayerConfig>(std::make_unique<FloatDnnLayerFactory>());
  // dnn uint8: not built yet.
  RegisterLayerFactory<DnnWithAuxInputLayerConfig>(
      std::make_unique<FloatDnnWithAuxInputLayerFactory>());
  // dnn_with_aux_input uint8, recurrent float, recurrent uint8: not built
  // yet.
}

}  // namespace qel
