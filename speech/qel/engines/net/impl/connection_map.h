// A small map from input connection id to what a layer keeps for that
// input (its weights), held as a vector sorted by id: looked up on every
// frame, filled once when the layer is built, and filled without letting
// std::bad_alloc out.
#ifndef SPEECH_QEL_ENGINES_NET_IMPL_CONNECTION_MAP_H_
#define SPEECH_QEL_ENGINES_NET_IMPL_CONNECTION_MAP_H_

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace qel {

template <class T>
class ConnectionMap {
 public:
  // Files `value` under `connection_id`, replacing an earlier value of the
  // same id (a record listing an id twice: the later entry wins). False
  // when memory runs out.
  bool Set(int32_t connection_id, T value) {
    const auto at = LowerBound(connection_id);
    if (at != entries_.end() && at->first == connection_id) {
      at->second = std::move(value);
      return true;
    }
    try {
      entries_.insert(at, std::make_pair(connection_id, std::move(value)));
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // The value filed under `connection_id`, or null.
  const T* Find(int32_t connection_id) const {
    const auto at = std::lower_bound(
        entries_.begin(), entries_.end(), connection_id,
        [](const std::pair<int32_t, T>& e, int32_t key) { return e.first < key; });
    return (at != entries_.end() && at->first == connection_id) ? &at->second : nullptr;
  }

 private:
  typename std::vector<std::pair<int32_t, T>>::iterator LowerBound(int32_t connection_id) {
    return std::lower_bound(
        entries_.begin(), entries_.end(), connection_id,
        [](const std::pair<int32_t, T>& e, int32_t key) { return e.first < key; });
  }

  std::vector<std::pair<int32_t, T>> entries_;
};

// `count` ids of a layer record as the layer base takes them; false when
// memory runs out.
inline bool CopyConnectionIds(const int16_t* ids, int32_t count, std::vector<int32_t>* out) {
  try {
    out->assign(ids, ids + (count > 0 ? count : 0));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_IMPL_CONNECTION_MAP_H_
