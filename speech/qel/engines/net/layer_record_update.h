// The version-1 to version-2 conversion of one layer-kind record: the
// matrix fields and per-connection arrays of version 2, filled from the
// version-1 arrays and scalars.
#ifndef SPEECH_QEL_ENGINES_NET_LAYER_RECORD_UPDATE_H_
#define SPEECH_QEL_ENGINES_NET_LAYER_RECORD_UPDATE_H_

#include "speech/qel/engines/net/layer_config.h"

namespace qel {

// Converts the record that `layer` holds, layer `index` of its network,
// whose only input connection gets the id `index`. False (logged) for a
// kind without a version-2 conversion, a record that is not of version 0 or
// 1, an unknown weight type or a failed allocation.
bool UpdateLayerRecordToVersion2(LayerConfig* layer, int index);

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_LAYER_RECORD_UPDATE_H_
