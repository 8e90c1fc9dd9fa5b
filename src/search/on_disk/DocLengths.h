#pragma once

#include <rocksdb/db.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "search/Retriever.h"

namespace kestrin::search {

// The documents' lengths of an on-disk index's "counters" family, each read
// from the store when a query first needs it and then kept in a table of a
// fixed size, whatever the number of documents: an open reads no length,
// and memory grows only with the lengths read, up to the table's size. A
// length the table does not hold, because another took its place or it is
// too large for it, is read again. Queries read it from any number of
// threads without locks; a change of the documents forgets what it changed
// before any query runs again.
class DocLengths {
 public:
  // 8 MiB of slots: the lengths of a million documents.
  static constexpr unsigned kSlotBits = 20;

  DocLengths(rocksdb::DB& db, rocksdb::ColumnFamilyHandle* counters,
             unsigned slot_bits = kSlotBits);

  // A length missing or that cannot be read fails with the store's status
  // and "get", one of the wrong size with "document length is corrupted".
  uint64_t at(DocId id) const;

  void forget(const std::vector<DocId>& ids);

 private:
  struct Free {
    void operator()(uint64_t* table) const { std::free(table); }
  };

  uint64_t read(DocId id) const;
  uint64_t& slotOf(DocId id) const;

  rocksdb::DB& _db;
  rocksdb::ColumnFamilyHandle* _counters;
  unsigned _slot_bits;
  // Zeroed pages the kernel maps only once written, so an unused table
  // costs no memory. 0 marks an empty slot.
  std::unique_ptr<uint64_t[], Free> _table;
};

}  // namespace kestrin::search
