#pragma once

#include <stdexcept>

namespace kestrin::util {

// The entry under `key` of an unordered map, failing as the reference
// platform's `unordered_map::at` does, whose message callers may rely on.
template <class Map>
const typename Map::mapped_type& mapAt(const Map& map, const typename Map::key_type& key) {
  auto entry = map.find(key);
  if (entry == map.end()) {
    throw std::out_of_range("unordered_map::at: key not found");
  }
  return entry->second;
}

}  // namespace kestrin::util
