// The one place where the layer-factory registries are filled.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_LAYER_FACTORY_REGISTRATION_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_LAYER_FACTORY_REGISTRATION_H_

namespace qel {

// True once the registries have been filled; that happens when the library
// is loaded, from the static initialiser of this unit. Code that builds
// networks calls it, so that the linker keeps the unit (and its initialiser)
// even when it sits in a static library nothing else refers to.
bool LayerFactoriesRegistered();

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_LAYER_FACTORY_REGISTRATION_H_
