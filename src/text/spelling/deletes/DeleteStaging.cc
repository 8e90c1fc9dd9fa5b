#include "text/spelling/deletes/DeleteStaging.h"

#include <algorithm>
#include <span>

#include "text/spelling/FlatMapBytes.h"
#include "utils/parsing/Validation.h"

namespace kestrin {

namespace {

int32_t nodeCapacity(int32_t capacity) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(2 * static_cast<int64_t>(capacity), 0, INT32_MAX));
}

// The room made up front, refused before any of it is allocated when the
// machine cannot give it.
int32_t checkedNodeCapacity(int32_t capacity) {
  util::checkedArrayBytes({DeleteStaging::constructionBytes(capacity)}, 1, "capacity");
  return nodeCapacity(capacity);
}

}  // namespace

uint64_t DeleteStaging::constructionBytes(int32_t capacity) {
  return ChunkedArray<StagedNode>::constructionBytes(nodeCapacity(capacity)) +
         reservedFlatMapBytes<Entries>(std::max(capacity, 0));
}

DeleteStaging::DeleteStaging(int32_t capacity) : _nodes(checkedNodeCapacity(capacity)) {
  _entries.reserve(std::max(capacity, 0));
}

void DeleteStaging::add(int32_t hash, std::string_view word) {
  // A word's deletes are staged one after the other, so a word is stored
  // once for each run of them.
  if (_words.empty() || _words.back() != word) {
    _words.emplace_back(word);
  }
  StagedEntry& entry = _entries[hash];
  entry.first = _nodes.add({static_cast<uint32_t>(_words.size() - 1), entry.first});
  entry.count++;
}

void DeleteStaging::commitTo(DeleteIndex& index) const {
  std::vector<uint32_t> terms;
  terms.reserve(_words.size());
  for (const auto& word : _words) {
    terms.push_back(index.intern(word));
  }
  index.reserve(_entries.size(), _nodes.count());
  for (const auto& [hash, entry] : _entries) {
    const std::span<uint32_t> room = index.extend(hash, entry.count);
    auto slot = room.begin();
    for (int32_t node = entry.first; node != -1; node = _nodes[node].next) {
      *slot++ = terms[_nodes[node].word];
    }
  }
}

}  // namespace kestrin
