/*
 * Describes the root record in one field table that both reading and destruction go through, so
 * the two work from the same list of fields.
 */
#include "speech/qel/engines/net/neural_network_config.h"

namespace qel {

using R = NeuralNetworkConfig;

// The layers array takes its length from layers_size, which is why it needs field 252. Both are
// required, while the version and the two widths carry defaults.
const speech_data::DataField NeuralNetworkConfig::kFields[] = {
    DS_SCALAR(R, 4, version).Default(kCurrentNetworkConfigVersion),
    DS_SCALAR(R, 1, n_inputs).Default(0),
    DS_SCALAR(R, 2, n_outputs).Default(0),
    DS_SCALAR(R, 252, layers_size).Required(),
    DS_POINTER_ARRAY(R, 3, layers, layers_count_, &speech_data::CountOf<&R::layers_size>)
        .Needs({252})
        .Required(),
};
const speech_data::RecordTable NeuralNetworkConfig::kTable =
    DS_TABLE("NeuralNetworkConfig", NeuralNetworkConfig::kFields);

NeuralNetworkConfig::~NeuralNetworkConfig() { speech_data::ClearFields(kTable, this); }

bool NeuralNetworkConfig::Read(speech_data::InputStream* stream) {
  return speech_data::ReadFields(kTable, this, stream);
}

}  // namespace qel
