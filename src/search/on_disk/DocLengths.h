#pragma once

#include <rocksdb/db.h>

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "search/Retriever.h"

namespace kestrin::search {

// The documents' lengths of an on-disk index's "counters" family, held in
// memory from the open on and changed with every committed write, so that a
// query reads no length from the store. A stored length of the wrong size,
// or a missing one, fails only the queries that score its document, with
// the failure the point read would have given.
class DocLengths {
 public:
  // Every document key of the family.
  DocLengths(rocksdb::DB& db, rocksdb::ColumnFamilyHandle* counters);

  uint64_t at(DocId id) const;

  void set(DocId id, uint64_t length) { _lengths[id] = length; }
  void erase(DocId id) { _lengths.erase(id); }

 private:
  std::unordered_map<DocId, uint64_t> _lengths;
  // Documents whose stored length is not 8 bytes long.
  std::unordered_set<DocId> _corrupted;
};

}  // namespace kestrin::search
