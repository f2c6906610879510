// The outgoing connections of a layer, owned by it: copies of its layer
// record's connections.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_CONNECTION_LIST_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_CONNECTION_LIST_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/qel/engines/net/connection.h"

namespace qel {

using ConnectionList = std::vector<std::unique_ptr<Connection>>;

// Appends a new connection {id, to}; false when memory runs out.
bool AppendConnection(ConnectionList* list, int16_t id, int16_t to);

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_CONNECTION_LIST_H_
