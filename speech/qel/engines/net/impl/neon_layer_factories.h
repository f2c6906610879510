// The NEON build's layer factories. The layer classes serve both builds;
// what the NEON build changes is the quantization a uint8 layer calls (the
// NEON build's, whose QuantizedMatMul hands the layers' common product to
// the low-precision matrix library) and the mark on the layers it makes.
// Every NEON factory is the twin of a plain one: it matches where the
// processor has NEON and its twin matches, with priority 0, so on such a
// processor it wins over the plain factory (priority 10) for every layer.
//
// To give a new layer class its NEON twin: a uint8 class takes a
// `const QuantizationBackEnd&` (quantization_back_end.h) and calls only
// through it, its factory is built with one (PlainQuantization() by
// default); then one line in RegisterNeonLayerFactories, at the class's
// place in the order, registers the twin, for instance
//   RegisterNeonLayerFactory<LstmLayerConfig>(
//       std::make_unique<Uint8LstmLayerFactory>(NeonQuantization()));
// (a float class: std::make_unique<FloatLstmLayerFactory>()). The tests of
// generated networks (neon_build_test.cc) cover a kind once
// generated_networks.cc writes it.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_NEON_LAYER_FACTORIES_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_NEON_LAYER_FACTORIES_H_

#include <cstdint>
#include <memory>
#include <utility>

#include "speech/qel/engines/net/impl/layer_factory.h"
#include "speech/qel/utils/has_neon.h"

namespace qel {

template <class Config>
class NeonLayerFactory : public LayerFactory<Config> {
 public:
  // `twin` is a plain factory of the class, built with the NEON build's
  // quantization where the class has uint8 products.
  explicit NeonLayerFactory(std::unique_ptr<LayerFactory<Config>> twin) : twin_(std::move(twin)) {}

  std::unique_ptr<Layer> Create(const Config& config, int32_t max_batch_size,
                                ConnectionList connections, int32_t layer_mode, int32_t frames,
                                int32_t id) const override {
    std::unique_ptr<Layer> layer =
        twin_->Create(config, max_batch_size, std::move(connections), layer_mode, frames, id);
    if (layer != nullptr) layer->set_build(LayerBuild::kNeon);
    return layer;
  }
  bool Matches(const Config& config) const override { return HasNeon() && twin_->Matches(config); }
  int32_t Priority() const override { return 0; }
  // The plain factory this one builds with.
  const LayerFactory<Config>& twin() const { return *twin_; }

 private:
  std::unique_ptr<LayerFactory<Config>> twin_;
};

// Registers the NEON twin of the plain factory `twin` into its kind's
// registry.
template <class Config>
void RegisterNeonLayerFactory(std::unique_ptr<LayerFactory<Config>> twin) {
  RegisterLayerFactory<Config>(std::make_unique<NeonLayerFactory<Config>>(std::move(twin)));
}

// Registers the NEON build's factories in the plain build's order (see
// plain_layer_factories.h). Called once, by the registration unit, right
// after the plain build's.
void RegisterNeonLayerFactories();

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_NEON_LAYER_FACTORIES_H_
