#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/Archive.h"
#include "vector/VornVector.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::dataset::mach {

// The bucket assignment of MACH extreme classification: every entity (a
// label, class or document id) owns num_hashes distinct buckets out of a
// fixed bucket count. Models learn to predict buckets; the index turns an
// entity into its buckets and a row of bucket activations back into ranked
// entities.
//
// One index is shared by everything that works on the same model. Queries
// keep their working data local and may run concurrently; updates must not
// overlap any other call.
class MachIndex {
 public:
  static constexpr uint32_t kDefaultSeed = 341;

  using EntityToHashes = std::unordered_map<uint32_t, std::vector<uint32_t>>;

  // Gives the entities 0 .. num_entities - 1 random buckets, drawn in that
  // order from one generator seeded with `seed`.
  MachIndex(uint32_t num_buckets, uint32_t num_hashes, uint32_t num_entities,
            uint32_t seed = kDefaultSeed);

  // Inserts every entry of the map; num_hashes is not checked against the
  // bucket count here.
  MachIndex(const EntityToHashes& entity_to_hashes, uint32_t num_buckets, uint32_t num_hashes,
            uint32_t seed = kDefaultSeed);

  // Refuses more hashes per entity than buckets, as the first constructor
  // does: for callers that size other arrays by the index's shape first.
  static void checkShape(uint32_t num_buckets, uint32_t num_hashes);

  // The most that giving `num_entities` entities not yet held `num_hashes`
  // buckets each allocates in an index of `num_buckets` buckets, of which
  // `nonempty_buckets` hold entities so far; refused, naming `name`, when
  // the machine cannot hold it. A list that a bucket already held grows for
  // its new entries at most to twice what the index holds already, which is
  // not counted.
  static uint64_t checkedInsertionBytes(uint64_t num_buckets, uint64_t nonempty_buckets,
                                        uint64_t num_hashes, uint64_t num_entities,
                                        const std::string& name);

  static std::shared_ptr<MachIndex> make(uint32_t num_buckets, uint32_t num_hashes,
                                         uint32_t num_entities, uint32_t seed = kDefaultSeed) {
    return std::make_shared<MachIndex>(num_buckets, num_hashes, num_entities, seed);
  }

  uint32_t numEntities() const { return static_cast<uint32_t>(_entity_to_hashes.size()); }
  uint32_t numHashes() const { return _num_hashes; }
  uint32_t numBuckets() const { return _num_buckets; }

  bool contains(uint32_t entity) const { return _entity_to_hashes.contains(entity); }

  const std::vector<uint32_t>& getHashes(uint32_t entity) const;
  const std::vector<uint32_t>& entitiesByHash(uint32_t hash) const;
  const std::unordered_set<uint32_t>& nonemptyBuckets() const { return _nonempty_buckets; }

  void checkHash(uint32_t hash) const;

  // Adds an entity with the given buckets; every check runs before any
  // change.
  void insert(uint32_t entity, const std::vector<uint32_t>& hashes);

  // Gives each id not yet held buckets that depend only on the id, the seed
  // and the index's shape.
  void insertNewEntities(const std::unordered_set<uint32_t>& ids);

  void erase(uint32_t entity);

  // Removes every entity; the bucket count, num_hashes and seed stay.
  void clear();

  // The k strongest non-empty buckets of a row as (activation, bucket), ties
  // going to the larger bucket; a min-heap, so popping yields the weakest
  // first.
  TopKActivationsQueue topBuckets(const VornVector& output, uint32_t k) const;

  std::unordered_set<uint32_t> candidateEntities(const VornVector& output,
                                                 uint32_t num_buckets_to_eval) const;

  // Each candidate's mean activation over its buckets, best first, cut to
  // top_k when given. A dense row must cover every bucket.
  std::vector<std::pair<uint32_t, double>> scoreCandidates(
      const VornVector& output, const std::unordered_set<uint32_t>& candidates,
      std::optional<uint32_t> top_k) const;

  // scoreCandidates over candidateEntities. Nothing is kept between calls,
  // so the first decode after a change costs what every other one does.
  std::vector<std::pair<uint32_t, double>> decode(const VornVector& output, uint32_t top_k,
                                                  uint32_t num_buckets_to_eval) const;

  float nonemptyBucketFraction() const;

  // The archive tree keeps the seed and rebuilds the buckets by insertion.
  ar::ArchivePtr toArchive() const;
  static std::shared_ptr<MachIndex> fromArchive(const ar::Archive& archive);

  // The index file: one binary-archive body.
  void save(const std::string& filename) const;
  static std::shared_ptr<MachIndex> load(const std::string& filename);

  // The binary-archive body. It keeps the buckets exactly as stored and the
  // seed behind a marker; bodies written without the marker load with the
  // default seed.
  template <class BinaryArchive>
  void serialize(BinaryArchive& archive);

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  MachIndex() = default;

  template <class BinaryArchive>
  void loadBody(BinaryArchive& archive, uint64_t num_entities);

  bool isNonempty(uint32_t bucket) const {
    if (bucket < _is_nonempty.size()) {
      return _is_nonempty[bucket];
    }
    return bucket >= kMaxBitBuckets && _nonempty_buckets.contains(bucket);
  }
  void markNonempty(uint32_t bucket);
  void markEmpty(uint32_t bucket);

  EntityToHashes _entity_to_hashes;
  // Only buckets that ever held an entity have a list, so a bucket count
  // costs nothing until entities arrive: a stored count is not backed by
  // any bytes of the file that declares it.
  std::unordered_map<uint32_t, std::vector<uint32_t>> _bucket_to_entities;
  uint32_t _num_buckets = 0;
  uint32_t _num_hashes = 0;
  std::unordered_set<uint32_t> _nonempty_buckets;
  // The same buckets below kMaxBitBuckets as bits, for the one test per
  // entry of a decoded row; only as long as the highest of them held, so a
  // declared bucket count costs nothing here either, and a bucket above them
  // (only an index made so wide) at most a megabyte.
  static constexpr uint32_t kMaxBitBuckets = uint32_t{1} << 23;
  std::vector<bool> _is_nonempty;
  uint32_t _seed = kDefaultSeed;
};

using MachIndexPtr = std::shared_ptr<MachIndex>;

}  // namespace kestrin::dataset::mach
