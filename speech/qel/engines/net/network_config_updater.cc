/*
 * Raises a configuration's version one step at a time until it equals the target, storing the new
 * number after each finished step. The step from 1 to 2 walks the layers in order: each must still
 * have default graph fields, is then linked to its successor, and has its record converted under
 * its index. The first refusal ends the update, so earlier layers stay converted while the stored
 * version remains at the last step completed.
 */
#include "speech/qel/engines/net/network_config_updater.h"

#include <string>

#include "base/logging.h"
#include "speech/qel/engines/net/layer_record_update.h"
#include "speech/qel/engines/net/record_field_allocators.h"

namespace qel {
namespace {

// A version-1 layer still has the graph fields of a fresh record; otherwise
// logs the check text and both values.
template <typename T>
bool IsDefault(const T& value, const T& default_value, const char* check_text) {
  if (value == default_value) return true;
  // CheckOpFailure hands over a heap string, which has to be deleted once it is logged.
  std::string* text = base::CheckOpFailure(value, default_value, check_text);
  LOG(ERROR) << "Check failed: " << *text;
  delete text;
  return false;
}

bool HasDefaultGraphFields(const LayerConfig& layer) {
  // Comparing with a new record avoids repeating its defaults here. The && chain stops at the
  // first difference, so one layer logs at most one line.
  const LayerConfig default_layer;
  return IsDefault(layer.id, default_layer.id, "config->layers[i]->id == default_layer.id") &&
         IsDefault(layer.n_connections, default_layer.n_connections,
                   "config->layers[i]->n_connections == default_layer.n_connections") &&
         IsDefault(layer.connections, default_layer.connections,
                   "config->layers[i]->connections == default_layer.connections");
}

// Layer i of n in a chain: its id, the connection to layer i + 1 and its
// role bits.
bool ChainLayer(LayerConfig* layer, int i, int n) {
  // Must run before the id is written, or the check would see the new id instead of the loaded
  // one.
  if (!HasDefaultGraphFields(*layer)) return false;
  layer->id = static_cast<int16_t>(i);
  bool last = i == n - 1;
  if (!last) {
    if (!AllocConnections(&layer->connections, 1, "connections")) return false;
    // Set only after the allocation succeeded, so the count does not claim an entry that is
    // missing.
    layer->n_connections = 1;
    layer->connections[0].id = static_cast<int16_t>(i + 1);
    layer->connections[0].to = static_cast<int16_t>(i + 1);
  }
  // With three layers the modes are 1, 0 and 2; a single layer is first and last at once and gets
  // 3.
  layer->layer_mode = (i == 0 ? kInputLayer : 0) | (last ? kOutputLayer : 0);
  return true;
}

bool ConvertVersion1To2(NeuralNetworkConfig* config) {
  int n = static_cast<int>(config->layers_size);
  // A count without an array is refused without a log line; a network of no layers passes.
  if (n > 0 && config->layers == nullptr) return false;
  for (int i = 0; i < n; ++i) {
    LayerConfig* layer = config->layers[i];
    if (!ChainLayer(layer, i, n) || !UpdateLayerRecordToVersion2(layer, i)) return false;
  }
  return true;
}

}  // namespace

NetworkConfigUpdater::~NetworkConfigUpdater() = default;

bool NetworkConfigUpdater::Update(NeuralNetworkConfig* config) {
  // A default-constructed configuration carries the current version, which serves as the target.
  const NeuralNetworkConfig current;
  return UpdateFromVersion(config, current.version);
}

bool NetworkConfigUpdater::UpdateFromVersion(NeuralNetworkConfig* config, int target_version) {
  int version = config->version;
  // The test is for equality, so a target below the version, such as 2 to 1, enters the loop and
  // ends in the refusal.
  while (version != target_version) {
    if (version == 0) {
      // Version 0 differs from version 1 in nothing that is stored.
      version = 1;
      config->version = 1;
    } else if (version == 1) {
      if (!ConvertVersion1To2(config)) return false;
      version = 2;
      config->version = 2;
    } else {
      LOG(ERROR) << "Network configuration version " << version << " cannot be updated to "
                 << target_version << ".";
      return false;
    }
  }
  return true;
}

}  // namespace qel
