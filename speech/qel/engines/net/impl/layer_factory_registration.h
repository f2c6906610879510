// The one place where the layer-factory registries are filled.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_LAYER_FACTORY_REGISTRATION_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_LAYER_FACTORY_REGISTRATION_H_

namespace qel {

// True once the registries have been filled and the matrix library capped
// at one thread; both happen when the library is loaded, from the static
// initialisers of this unit and of gemm_thread_cap.cc (speech/qel/utils).
// Code that builds networks calls it, so that the linker keeps those units
// (and their initialisers) even when they sit in a static library nothing
// else refers to.
bool LayerFactoriesRegistered();

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_LAYER_FACTORY_REGISTRATION_H_
