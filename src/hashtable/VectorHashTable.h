#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "archive/Archive.h"
#include "archive/ArchiveConcepts.h"
#include "hashtable/HashTable.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::hashtable {

// A hash table whose buckets grow with what they hold, so memory follows the
// labels stored. With a reservoir size, a full bucket keeps sampling: each
// further label overwrites a random position or is dropped, by random
// numbers drawn at construction. Insertion is parallel over tables, so every
// bucket belongs to one thread and needs no lock.
class VectorHashTable final : public HashTable<uint32_t> {
 public:
  // Draws max_rand raw outputs of a Mersenne Twister seeded with `seed`.
  // With a reservoir size, max_rand must be at least 1.
  VectorHashTable(uint32_t num_tables, uint64_t table_range, std::optional<uint64_t> reservoir_size,
                  uint32_t seed, uint64_t max_rand);

  // What one bucket takes before it holds a label: an empty list and its
  // insertion count. Every bucket is made at construction.
  static constexpr uint64_t kEmptyBucketBytes = sizeof(std::vector<uint32_t>) + sizeof(uint32_t);

  // What the constructor's buckets and random numbers hold, each refused,
  // before it is made, when the machine cannot give it.
  static uint64_t bucketBytes(uint32_t num_tables, uint64_t table_range);
  static uint64_t randomNumberBytes(uint64_t max_rand);

  // Reads the tree that toArchive writes.
  static std::shared_ptr<VectorHashTable> fromArchive(const ar::Archive& archive);

  // The buckets flattened into one list with L * B + 1 offsets.
  ar::ArchivePtr toArchive() const;

  void insert(uint64_t num_items, const uint32_t* labels, const uint32_t* hashes) final;
  void insertConsecutive(uint64_t num_items, uint32_t start, const uint32_t* hashes) final;

  void queryUnion(const uint32_t* hashes, std::unordered_set<uint32_t>& out) const final;
  void queryCounts(const uint32_t* hashes, std::vector<uint32_t>& counts) const final;
  void queryAll(const uint32_t* hashes, std::vector<uint32_t>& out) const final;

  // Empties every bucket; the sampling counts carry on where they were.
  void clear() final;

  // Sorts the labels of every bucket ascending.
  void sortBuckets();

  uint32_t numTables() const final { return _num_tables; }
  uint64_t range() const final { return _table_range; }

 private:
  friend class cereal::access;

  // Only the target of loading.
  VectorHashTable() = default;

  template <class LabelOf>
  void insertItems(uint64_t num_items, const uint32_t* hashes, LabelOf label_of);
  void insertLabel(uint64_t bucket, uint32_t label);

  template <class Visit>
  void forEachFound(const uint32_t* hashes, Visit visit) const;

  // Refuses containers whose lengths disagree with the stored sizes.
  void checkLoaded() const;

  template <class BinaryArchive>
  void loadBuckets(BinaryArchive& archive);

  template <ar::OutputArchive BinaryArchive>
  void save(BinaryArchive& archive) const;
  template <ar::InputArchive BinaryArchive>
  void load(BinaryArchive& archive);

  uint32_t _num_tables = 0;
  uint64_t _table_range = 0;
  std::optional<uint64_t> _reservoir_size;
  // The bucket of hash h in table t at t * table_range + h.
  std::vector<std::vector<uint32_t>> _buckets;
  // Labels offered to each bucket while it was full.
  std::vector<uint32_t> _insertions_per_bucket;
  // The same over the whole table; it picks the random number of the next
  // overflow anywhere.
  std::atomic<uint64_t> _total_insertions = 0;
  std::vector<uint32_t> _gen_rand;
};

}  // namespace kestrin::hashtable
