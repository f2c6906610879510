/*
 * Reads a model from a file or stream into a config object supplied by the caller, then optionally
 * updates it in place, with a distinct result for each stage that fails.
 */
#include "speech/qel/engines/net/network_config_loader.h"

#include <new>

#include "base/logging.h"
#include "speech/osvi/data/local_io_stream.h"
#include "speech/qel/engines/net/network_config_updater.h"

namespace qel {

constexpr size_t kFileBufferSize = 1024;

NetworkConfigLoader::~NetworkConfigLoader() = default;

int NetworkConfigLoader::LoadFromFile(const std::string& path) {
  speech_data::LocalInputStream stream(path, kFileBufferSize);
  return Load(&stream);
}

int NetworkConfigLoader::Load(speech_data::InputStream* model_stream) {
  CHECK(model_stream != nullptr);
  if (!model_->Read(model_stream)) {
    LOG(ERROR) << "Unable to read model from stream.";
    return kLoadReadFailed;
  }
  if (!run_updater_) return kLoadSucceeded;
  NetworkConfigUpdater updater;
  // The updater works on the model just read, so after a failed update the model is not restored
  // to its earlier state.
  return updater.Update(model_) ? kLoadSucceeded : kLoadUpdateFailed;
}

NetworkConfigLoader* CreateNetworkConfigLoader(NeuralNetworkConfig* model) {
  CHECK(model != nullptr);
  // Yields null when memory runs out.
  return new (std::nothrow) NetworkConfigLoader(model);
}

}  // namespace qel
