// A layer's per-connection entries (its weights for each input connection
// id), kept in ascending connection id so that a computation finds them
// without allocating. Entries are structs with an int32_t connection_id.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_CONNECTION_TABLE_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_CONNECTION_TABLE_H_

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

namespace qel {

template <class Entry>
typename std::vector<Entry>::const_iterator LowerBoundOfId(const std::vector<Entry> &table,
                                                           int32_t id) {
  return std::lower_bound(table.begin(), table.end(), id,
                          [](const Entry &e, int32_t key) { return e.connection_id < key; });
}

// Files `entry`; a later entry for the same id replaces the earlier one.
// False when memory runs out.
template <class Entry>
bool InsertByConnectionId(std::vector<Entry> *table, const Entry &entry) {
  const auto at = LowerBoundOfId(*table, entry.connection_id);
  const size_t index = static_cast<size_t>(at - table->begin());
  if (at != table->end() && at->connection_id == entry.connection_id) {
    (*table)[index] = entry;
    return true;
  }
  try {
    table->insert(table->begin() + index, entry);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

// The entry of `id`, or null.
template <class Entry>
const Entry *FindByConnectionId(const std::vector<Entry> &table, int32_t id) {
  const auto at = LowerBoundOfId(table, id);
  return (at != table.end() && at->connection_id == id) ? &*at : nullptr;
}

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_CONNECTION_TABLE_H_
