// The root record of a serialised network: its version, the widths of its
// input and output frames and its layers.
#ifndef SPEECH_QEL_ENGINES_NET_NEURAL_NETWORK_CONFIG_H_
#define SPEECH_QEL_ENGINES_NET_NEURAL_NETWORK_CONFIG_H_

#include <cstddef>
#include <cstdint>

#include "speech/osvi/data/data_struct.h"
#include "speech/osvi/data/data_struct_reader.h"
#include "speech/qel/engines/net/layer_config.h"

namespace qel {

// The configuration version that inference accepts; the loader brings
// versions 0 and 1 up to it.
constexpr uint16_t kCurrentNetworkConfigVersion = 2;

class NeuralNetworkConfig : public speech_data::DataStruct {
 public:
  NeuralNetworkConfig() = default;
  ~NeuralNetworkConfig() override;
  NeuralNetworkConfig(const NeuralNetworkConfig&) = delete;
  NeuralNetworkConfig& operator=(const NeuralNetworkConfig&) = delete;

  bool Read(speech_data::InputStream* stream) override;

  uint16_t version = kCurrentNetworkConfigVersion;
  uint16_t n_inputs = 0;   // values per frame of the network input
  uint16_t n_outputs = 0;  // values per frame of the network output
  uint32_t layers_size = 0;
  LayerConfig** layers = nullptr;  // layers_size entries, each owned

 private:
  size_t layers_count_ = 0;  // entries the layers array was made with

  static const speech_data::DataField kFields[];
  static const speech_data::RecordTable kTable;
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_NEURAL_NETWORK_CONFIG_H_
