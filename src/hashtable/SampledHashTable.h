#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/Archive.h"
#include "archive/ArchiveConcepts.h"
#include "hashtable/HashTable.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::hashtable {

// A hash table whose buckets are fixed reservoirs: each keeps at most
// reservoir_size labels and samples the labels offered to it once full. The
// random numbers the sampling needs are drawn at construction; the buckets'
// memory is taken, all at once, by the first write (an insert, or a query
// that stores labels), so a table that is replaced before it is ever filled
// costs nothing, and parallel insertion takes no lock and allocates nothing.
// Until then every bucket reads as empty. The sparse layers rebuild one per
// neuron index between batches and query it per sample.
class SampledHashTable final : public HashTable<uint32_t> {
 public:
  // Draws max_rand - 1 raw outputs of a Mersenne Twister seeded with `seed`;
  // entry 0 of the random numbers stays 0. max_rand must be at least 1.
  SampledHashTable(uint64_t num_tables, uint64_t reservoir_size, uint64_t range, uint32_t seed,
                   uint64_t max_rand);

  // Reads the tree that toArchive writes.
  static std::shared_ptr<SampledHashTable> fromArchive(const ar::Archive& archive);

  ar::ArchivePtr toArchive() const;

  // Parallel over tables, each table taking the items in order on one
  // thread.
  void insert(uint64_t num_items, const uint32_t* labels, const uint32_t* hashes) final;
  void insertConsecutive(uint64_t num_items, uint32_t start, const uint32_t* hashes) final;
  // insertConsecutive with the hashes table by table: item i's hash in table
  // t at t * num_items + i, so that each table's thread reads its own run.
  void insertConsecutiveByTable(uint64_t num_items, uint32_t start, const uint32_t* hashes);

  void queryUnion(const uint32_t* hashes, std::unordered_set<uint32_t>& out) const final;
  void queryCounts(const uint32_t* hashes, std::vector<uint32_t>& counts) const final;
  void queryAll(const uint32_t* hashes, std::vector<uint32_t>& out) const final;

  // Takes bucket entries table by table until `limit` less the labels the
  // set holds on entry are taken (a difference in 32 bits, so with more
  // labels than `limit` every bucket is taken whole), then stores every
  // label of the set that was not taken in its bucket of every table, always
  // overwriting a slot of a full bucket, and finally adds the taken entries
  // to the set. It may run concurrently with queries of this table: counts
  // are atomic and a reader sees a slot's old label or its new one.
  void queryAndInsertLabelsIfNotFound(const uint32_t* hashes, std::unordered_set<uint32_t>& labels,
                                      uint32_t limit);

  // The same for `num_labels` distinct labels, leaving the taken entries in
  // `found` (sorted, repeats kept) instead of adding them to a set; the
  // per-sample queries of a sparse layer allocate nothing this way.
  void queryAndInsertLabelsIfNotFound(const uint32_t* hashes, const uint32_t* labels,
                                      size_t num_labels, uint32_t limit,
                                      std::vector<uint32_t>& found);

  // The largest label any bucket holds; 0 when none holds any.
  uint32_t maxElement() const;

  // Empties every bucket; the memory stays.
  void clear() final;

  // Whether the buckets' memory has been taken.
  bool hasStorage() const;

  uint32_t numTables() const final { return static_cast<uint32_t>(_num_tables); }
  uint64_t range() const final { return _range; }
  uint64_t reservoirSize() const { return _reservoir_size; }

  // What the random numbers of max_rand hold, which the constructor refuses
  // when the machine cannot give it.
  static uint64_t randomNumberBytes(uint64_t max_rand);
  // What the buckets' memory holds, which the first write refuses, before
  // taking it, when the machine cannot give it; so do save and toArchive of
  // a table without it, which write its zeros. A size past util::arrayBytes'
  // bound is refused naming `name`, so an owner that counts a table its
  // caller sized names that caller's option.
  static uint64_t storageBytes(uint64_t num_tables, uint64_t range, uint64_t reservoir_size,
                               const std::string& name = kStorageName);

  // The binary-archive body, to a file (opened in binary mode) or a stream.
  void save(const std::string& path) const;
  void save(std::ostream& output) const;
  static std::shared_ptr<SampledHashTable> load(const std::string& path);
  static std::shared_ptr<SampledHashTable> load(std::istream& input);

 private:
  friend class cereal::access;

  static constexpr const char* kStorageName = "num_tables * range * reservoir_size";

  // Only the target of loading.
  SampledHashTable() = default;

  uint64_t bucketIndex(uint64_t table, uint32_t hash) const { return table * _range + hash; }
  uint32_t* slots(uint64_t bucket) { return _data.data() + bucket * _reservoir_size; }
  const uint32_t* slots(uint64_t bucket) const { return _data.data() + bucket * _reservoir_size; }

  // The live entries of a bucket: min(reservoir_size, its count).
  uint64_t liveCount(uint64_t bucket) const;

  template <class Visit>
  void forEachFound(const uint32_t* hashes, Visit visit) const;

  // Every item into every table, item `item`'s bucket in table `table` at
  // hash_of(item, table), its label label_of(item); the hashes are checked
  // already.
  template <class HashOf, class LabelOf>
  void insertItems(uint64_t num_items, HashOf hash_of, LabelOf label_of);
  void insertLabel(uint64_t bucket, uint32_t label);
  // Stores every label in its bucket of every table.
  void storeQueriedLabels(const uint32_t* hashes, const uint32_t* labels, size_t num_labels);
  void prefetchBuckets(const uint32_t* hashes, uint64_t first, uint64_t end) const;

  // Takes the buckets' memory unless it is taken; safe from queries that
  // run at once.
  void ensureStorage();
  void checkStorageBytes() const;
  // Refuses arrays whose lengths disagree with the stored sizes, and marks
  // the loaded arrays as the storage.
  void checkLoaded();
  // The arrays as stored: a table without storage stores zeros.
  std::vector<uint32_t> storedData() const;
  std::vector<uint32_t> storedCounters() const;

  template <ar::OutputArchive BinaryArchive>
  void save(BinaryArchive& archive) const;
  template <ar::InputArchive BinaryArchive>
  void load(BinaryArchive& archive);

  uint64_t _num_tables = 0;
  uint64_t _reservoir_size = 0;
  uint64_t _range = 0;
  uint64_t _max_rand = 0;
  // Slot s of bucket b of table t at (t * range + b) * reservoir_size + s.
  std::vector<uint32_t> _data;
  // Labels offered to each bucket since the last clear, kept or not; read
  // and written only as atomics.
  std::vector<uint32_t> _counters;
  std::vector<uint32_t> _gen_rand;
  // Read and written only as an atomic, so that the table stays movable.
  bool _has_storage = false;
};

}  // namespace kestrin::hashtable
