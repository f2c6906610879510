// Layer factories and their registries.
//
// Each layer-config kind (lstm, convolution, dnn, dnn_with_aux_input,
// recurrent) has one registry: an ordered list of factories, each able to
// build one layer class. A factory says whether it can serve a layer record
// (Matches) and with which priority; the matching factory of lowest priority
// wins. The plain build's factories answer 10 and match on the record's
// weight_type; the NEON build's answer 0 and also require the NEON query, so
// they win wherever the processor has NEON. Two matching factories of equal
// priority are a defect of the registry and end the process.
//
// The registries are filled at load by one registration unit
// (layer_factory_registration.cc), plain build first, and only read after.
//
// To add a layer class: derive from Layer, give it a factory deriving from
// LayerFactory<its kind's record>, and register that factory in its build's
// registration function in the documented order.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_LAYER_FACTORY_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_LAYER_FACTORY_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "base/logging.h"
#include "speech/qel/engines/net/impl/connection_list.h"
#include "speech/qel/engines/net/impl/layer.h"

namespace qel {

// Builds the layers of one class from records of kind `Config`.
template <class Config>
class LayerFactory {
 public:
  virtual ~LayerFactory() = default;
  // The new layer (its output buffer allocated), owning `connections`; null
  // when the class refuses the record or memory runs out (the reason is
  // logged). `config` must outlive the layer.
  virtual std::unique_ptr<Layer> Create(const Config& config, int32_t max_batch_size,
                                        ConnectionList connections, int32_t layer_mode,
                                        int32_t frames, int32_t id) const = 0;
  virtual bool Matches(const Config& config) const = 0;
  // Lower wins.
  virtual int32_t Priority() const = 0;
};

template <class Config>
class LayerFactoryRegistry {
 public:
  LayerFactoryRegistry() = default;
  LayerFactoryRegistry(const LayerFactoryRegistry&) = delete;
  LayerFactoryRegistry& operator=(const LayerFactoryRegistry&) = delete;

  void Register(std::unique_ptr<LayerFactory<Config>> factory) {
    factories_.push_back(std::move(factory));
  }

  // The matching factory of lowest priority, or null (logged) when none
  // matches. Two matching factories of the same priority end the process.
  const LayerFactory<Config>* FindFactory(const Config& config, int32_t layer_id) const {
    const LayerFactory<Config>* best = nullptr;
    int32_t best_priority = 0;
    for (const auto& factory : factories_) {
      if (!factory->Matches(config)) continue;
      const int32_t priority = factory->Priority();
      if (best != nullptr) {
        CHECK(priority != best_priority)
            << "Found multiple factories with equal priority: " << priority
            << " for layer with id: " << layer_id;
        if (priority > best_priority) continue;
      }
      best = factory.get();
      best_priority = priority;
    }
    if (best == nullptr) {
      LOG(ERROR) << "Unable to find compatible factory for layer with id: " << layer_id;
    }
    return best;
  }

  const std::vector<std::unique_ptr<LayerFactory<Config>>>& factories() const {
    return factories_;
  }

 private:
  std::vector<std::unique_ptr<LayerFactory<Config>>> factories_;
};

// The process-wide registry of kind `Config`, built on first use and
// destroyed at exit with its factories.
template <class Config>
LayerFactoryRegistry<Config>& LayerFactoriesOf() {
  static LayerFactoryRegistry<Config> registry;
  return registry;
}

// Appends `factory` to its kind's registry; for the registration unit only.
template <class Config>
void RegisterLayerFactory(std::unique_ptr<LayerFactory<Config>> factory) {
  LayerFactoriesOf<Config>().Register(std::move(factory));
}

// Builds the layer for `config` with the winning factory of `registry`;
// null when no factory matches or the winner refuses the record.
template <class Config>
std::unique_ptr<Layer> CreateLayerFromRegistry(const LayerFactoryRegistry<Config>& registry,
                                               const Config& config, int32_t max_batch_size,
                                               ConnectionList connections, int32_t layer_mode,
                                               int32_t frames, int32_t id) {
  const LayerFactory<Config>* factory = registry.FindFactory(config, id);
  if (factory == nullptr) return nullptr;
  return factory->Create(config, max_batch_size, std::move(connections), layer_mode, frames, id);
}

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_LAYER_FACTORY_H_
