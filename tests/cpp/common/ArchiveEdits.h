#pragma once

#include <string>
#include <variant>
#include <vector>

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

// One step down an archive tree: a Map's key or a List's index.
using TreeStep = std::variant<std::string, size_t>;

// A copy of `tree` with the node at the end of `path` set to `value` (a
// last key may be new), for damaging one leaf deep inside a saved object.
// Only the nodes along the path are copied.
inline ar::ArchivePtr withNodeAt(const ar::ArchivePtr& tree, const std::vector<TreeStep>& path,
                                 ar::ArchivePtr value, size_t depth = 0) {
  if (depth == path.size()) {
    return value;
  }
  if (const auto* key = std::get_if<std::string>(&path[depth])) {
    // The last key may be new to the map.
    return withEntry(tree, *key,
                     depth + 1 == path.size()
                         ? std::move(value)
                         : withNodeAt(tree->get(*key), path, std::move(value), depth + 1));
  }
  const size_t index = std::get<size_t>(path[depth]);
  auto list = ar::List::make();
  for (size_t i = 0; i < tree->list().size(); i++) {
    const ar::ArchivePtr& element = tree->list().at(i);
    list->append(i == index ? withNodeAt(element, path, value, depth + 1) : element);
  }
  return list;
}

}  // namespace kestrin::testing
