// Tables of template instances: entry i of MakeFunctionTable<Entry, N>() is
// Entry::At<i>(), so a table of every variant is written once, not N times.
#ifndef QUARVEL_FUNCTION_TABLE_H_
#define QUARVEL_FUNCTION_TABLE_H_

#include <array>
#include <cstddef>
#include <utility>

namespace quarvel {

template <typename Entry, size_t... I>
constexpr auto MakeFunctionTableFrom(std::index_sequence<I...>) {
  return std::array<decltype(Entry::template At<0>()), sizeof...(I)>{{Entry::template At<I>()...}};
}

template <typename Entry, size_t N>
constexpr auto MakeFunctionTable() {
  return MakeFunctionTableFrom<Entry>(std::make_index_sequence<N>());
}

}  // namespace quarvel

#endif  // QUARVEL_FUNCTION_TABLE_H_
