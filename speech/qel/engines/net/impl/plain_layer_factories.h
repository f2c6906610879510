// The plain build's layer factories.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_PLAIN_LAYER_FACTORIES_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_PLAIN_LAYER_FACTORIES_H_

namespace qel {

// Registers the plain build's factories, each into its kind's registry, in
// this order: lstm float, lstm uint8, convolution float, convolution uint8,
// dnn float, dnn uint8, dnn_with_aux_input float, dnn_with_aux_input uint8,
// recurrent float, recurrent uint8. Called once, by the registration unit.
void RegisterPlainLayerFactories();

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_PLAIN_LAYER_FACTORIES_H_
