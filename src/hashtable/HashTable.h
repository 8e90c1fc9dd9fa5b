#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::hashtable {

// L independent locality-sensitive tables of range() buckets each. An item is
// inserted under one hash per table; a query gathers the items that share a
// bucket with it in any table.
//
// Hashes of inserts are item-major with the table fastest: the hash of item i
// in table t is hashes[i * numTables() + t]. A query passes one hash per
// table. Every hash must be below range(); a table refuses any other with
// std::invalid_argument before it changes anything.
//
// Queries only read and may run concurrently; insertion and clear must not
// overlap them.
template <typename LABEL_T>
class HashTable {
 public:
  virtual void insert(uint64_t num_items, const LABEL_T* labels, const uint32_t* hashes) = 0;

  // Item i gets the label start + i, wrapping at the label type's width.
  virtual void insertConsecutive(uint64_t num_items, LABEL_T start, const uint32_t* hashes) = 0;

  virtual void queryUnion(const uint32_t* hashes, std::unordered_set<LABEL_T>& out) const = 0;

  // Adds 1 to counts[label] per occurrence; a label at or past counts.size()
  // is refused with std::out_of_range before any count changes.
  virtual void queryCounts(const uint32_t* hashes, std::vector<uint32_t>& counts) const = 0;

  // Appends every occurrence, table by table, duplicates included.
  virtual void queryAll(const uint32_t* hashes, std::vector<LABEL_T>& out) const = 0;

  virtual void clear() = 0;

  virtual uint32_t numTables() const = 0;

  // Buckets per table.
  virtual uint64_t range() const = 0;

  virtual ~HashTable() = default;

 private:
  friend class cereal::access;

  // The interface's own share of a binary-archive body is empty. Tables
  // hide these with their own save and load.
  template <class BinaryArchive>
  void save(BinaryArchive&) const {}
  template <class BinaryArchive>
  void load(BinaryArchive&) {}
};

}  // namespace kestrin::hashtable
