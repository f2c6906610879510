// Brings a network configuration up to the current version. Version 0 is
// converted as version 1; a version-1 network, a plain chain of layers whose
// records keep their weights in the version-1 arrays, gets explicit layer
// ids, chain connections, role bits and matrix fields; versions above the
// current one are refused.
#ifndef SPEECH_QEL_ENGINES_NET_NETWORK_CONFIG_UPDATER_H_
#define SPEECH_QEL_ENGINES_NET_NETWORK_CONFIG_UPDATER_H_

#include "speech/qel/engines/net/neural_network_config.h"

namespace qel {

class NetworkConfigUpdater {
 public:
  virtual ~NetworkConfigUpdater();
  // UpdateFromVersion to the current version.
  virtual bool Update(NeuralNetworkConfig* config);
  // False (logged) when the configuration cannot be brought to
  // `target_version`; it is then partly converted, for the caller to delete.
  virtual bool UpdateFromVersion(NeuralNetworkConfig* config, int target_version);
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_NETWORK_CONFIG_UPDATER_H_
