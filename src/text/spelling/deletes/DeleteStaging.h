#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/spelling/deletes/ChunkedArray.h"
#include "text/spelling/deletes/DeleteIndex.h"

namespace kestrin {

struct StagedEntry {
  int32_t count = 0;
  // Index of the newest node of the hash; -1 for none.
  int32_t first = -1;
};

struct StagedNode {
  // The word's number among the staging area's words.
  uint32_t word = 0;
  // Index of the previous node of the same hash; -1 ends the chain.
  int32_t next = -1;
};

// The (hash, word) pairs of one bulk load. They are chained per hash in one
// chunked array, so no per-hash list grows word by word; each final list is
// built once, with its exact size reserved, at the commit.
class DeleteStaging {
 public:
  using Entries = boost::unordered_flat_map<int32_t, StagedEntry>;

  // Room for `capacity` hashes and twice as many pairs, made up front; a
  // room the machine cannot give is refused (MemoryError naming "capacity")
  // before any of it is asked for.
  explicit DeleteStaging(int32_t capacity);

  // What the constructor allocates for `capacity`: the node chunks and every
  // slot of the entries.
  static uint64_t constructionBytes(int32_t capacity);

  void add(int32_t hash, std::string_view word);

  // Appends the staged words of every hash to the index's list for it,
  // newest first. The staging area itself is unchanged.
  void commitTo(DeleteIndex& index) const;

  size_t hashCount() const { return _entries.size(); }
  int32_t nodeCount() const { return _nodes.count(); }
  size_t chunkCount() const { return _nodes.chunkCount(); }

 private:
  Entries _entries;
  ChunkedArray<StagedNode> _nodes;
  std::vector<std::string> _words;
};

}  // namespace kestrin
