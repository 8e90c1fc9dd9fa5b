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
// machine cannot give it: whole chunks of nodes and every slot of the entries.
int32_t checkedNodeCapacity(int32_t capacity) {
  const int32_t nodes = nodeCapacity(capacity);
  const uint64_t chunks = (uint64_t(nodes) + ChunkedArray<StagedNode>::kChunkSize - 1) /
                          ChunkedArray<StagedNode>::kChunkSize;
  const uint64_t node_bytes = util::arrayBytes({chunks, ChunkedArray<StagedNode>::kChunkSize},
                                               sizeof(StagedNode), "capacity");
  util::checkedArrayBytes(
      {node_bytes + reservedFlatMapBytes<DeleteStaging::Entries>(std::max(capacity, 0))}, 1,
      "capacity");
  return nodes;
}

}  // namespace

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
