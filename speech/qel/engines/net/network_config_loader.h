// Loads a network configuration from a stream or a file into a
// NeuralNetworkConfig that the caller owns, then brings it up to the current
// configuration version.
#ifndef SPEECH_QEL_ENGINES_NET_NETWORK_CONFIG_LOADER_H_
#define SPEECH_QEL_ENGINES_NET_NETWORK_CONFIG_LOADER_H_

#include <string>

#include "speech/osvi/data/input_stream.h"
#include "speech/qel/engines/net/neural_network_config.h"

namespace qel {

// Answers of Load and LoadFromFile.
constexpr int kLoadUpdateFailed = 0;  // read, but the version update failed
constexpr int kLoadReadFailed = 1;    // the bytes are not a configuration
constexpr int kLoadSucceeded = 2;     // read (and updated when asked)

class NetworkConfigLoader {
 public:
  // `model` must outlive the loader.
  explicit NetworkConfigLoader(NeuralNetworkConfig* model) : model_(model) {}
  virtual ~NetworkConfigLoader();
  NetworkConfigLoader(const NetworkConfigLoader&) = delete;
  NetworkConfigLoader& operator=(const NetworkConfigLoader&) = delete;

  // Whether Load runs the version update (on after construction).
  virtual void SetRunUpdater(bool run_updater) { run_updater_ = run_updater; }
  // Load over a file stream with a 1024-byte buffer.
  virtual int LoadFromFile(const std::string& path);
  // Reads the configuration from `model_stream` (not null). After a failure
  // the configuration holds what was read; the caller deletes it.
  virtual int Load(speech_data::InputStream* model_stream);

 private:
  bool run_updater_ = true;
  NeuralNetworkConfig* model_;
};

// A new loader for `model` (not null) with the update on, for the caller to
// delete; null when it cannot be allocated.
NetworkConfigLoader* CreateNetworkConfigLoader(NeuralNetworkConfig* model);

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_NETWORK_CONFIG_LOADER_H_
