#pragma once

#include <rocksdb/db.h>

#include <cstdint>
#include <unordered_map>

#include "search/Retriever.h"

namespace kestrin::search {

// The documents' lengths of an on-disk index's "counters" family, held in
// memory from the open on and changed with every committed write, so that a
// query reads no length from the store. A length not held (its key missing,
// its value of the wrong size, or past the point where the store failed to
// list them) is read from the store when a query needs it, so a damaged one
// fails there, as it always did.
class DocLengths {
 public:
  DocLengths(rocksdb::DB& db, rocksdb::ColumnFamilyHandle* counters);

  uint64_t at(DocId id) const;

  void set(DocId id, uint64_t length) { _lengths[id] = length; }
  void erase(DocId id) { _lengths.erase(id); }

 private:
  uint64_t read(DocId id) const;

  rocksdb::DB& _db;
  rocksdb::ColumnFamilyHandle* _counters;
  std::unordered_map<DocId, uint64_t> _lengths;
};

}  // namespace kestrin::search
