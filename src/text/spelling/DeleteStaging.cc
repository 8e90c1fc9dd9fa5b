/*
 * Gathers words under their delete hashes as linked lists inside one shared node pool, then
 * appends each list to the index in one go.
 */
#include "text/spelling/DeleteStaging.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace kestrin {

namespace {

int32_t nodeCapacity(int32_t capacity) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(2 * static_cast<int64_t>(capacity), 0, INT32_MAX));
}

}  // namespace

DeleteStaging::DeleteStaging(int32_t capacity) : _nodes(nodeCapacity(capacity)) {
  _entries.reserve(std::max(capacity, 0));
}

void DeleteStaging::add(int32_t hash, std::string word) {
  auto [entry, inserted] = _entries.try_emplace(hash);
  // The new node points at the old head, so commitTo walks a list newest first until it meets -1.
  const int32_t index = _nodes.add({std::move(word), entry->second.first});
  entry->second.count++;
  entry->second.first = index;
}

void DeleteStaging::commitTo(const DeleteIndexPtr& index) const {
  for (const auto& [hash, entry] : _entries) {
    auto& words = (*index)[hash];
    words.reserve(words.size() + entry.count);
    for (int32_t node = entry.first; node != -1; node = _nodes[node].next) {
      words.push_back(_nodes[node].word);
    }
  }
}

}  // namespace kestrin
