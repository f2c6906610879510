#include "speech/qel/engines/net/impl/layer_factory_registration.h"

#include "speech/qel/engines/net/impl/neon_layer_factories.h"
#include "speech/qel/engines/net/impl/plain_layer_factories.h"
#include "speech/qel/utils/gemm_thread_cap.h"

namespace qel {
namespace {

// Plain build first, then the NEON build, so that every registry lists
// plain float, plain uint8, NEON float, NEON uint8. The order is fixed here
// rather than left to the order in which the linker runs initialisers; the
// NEON build's registration function is called right after the plain one's.
bool RegisterAllLayerFactories() {
  RegisterPlainLayerFactories();
  RegisterNeonLayerFactories();
  return true;
}

const bool kLayerFactoriesRegistered = RegisterAllLayerFactories();

}  // namespace

bool LayerFactoriesRegistered() {
  return kLayerFactoriesRegistered && GemmThreadsCappedAtLoad() && neon::GemmThreadsCappedAtLoad();
}

}  // namespace qel
