#pragma once

#include <string>

#include "archive/ArchiveTree.h"

namespace kestrin::testing {

// A copy of the map `tree` with the entry under `key` set to `value` (added
// when absent), for building corrupt trees from valid ones.
inline ar::ArchivePtr withEntry(const ar::ArchivePtr& tree, const std::string& key,
                                ar::ArchivePtr value) {
  auto map = ar::Map::make();
  for (const auto& [name, node] : tree->map()) {
    if (name != key) {
      map->set(name, node);
    }
  }
  map->set(key, std::move(value));
  return map;
}

}  // namespace kestrin::testing
