/*
 * Keeps labels in one flat vector of growing buckets, table after table, and samples into full
 * buckets when a reservoir size is set. Inserts and queries check their hashes up front and then
 * index buckets directly, so a refused hash leaves the table and the output unchanged. A table is
 * stored either as an archive tree with flattened buckets or as a cereal binary stream. Both ways
 * of loading fill a default-constructed table and end in checkLoaded, which establishes the sizes
 * that insertLabel relies on.
 */
#include "archive/BinaryArchives.h"

#include "hashtable/VectorHashTable.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include "archive/ArchiveTree.h"
#include "hashtable/TableChecks.h"
#include "utils/ParallelLoop.h"
#include "utils/parsing/Validation.h"

namespace kestrin::hashtable {

namespace {

constexpr const char* kVectorHashTable = "vector hash table";

// The bytes a stored bucket takes at least: its label count.
constexpr uint64_t kMinBucketBytes = 8;

// A full bucket picks its position among the random numbers by a count
// reduced modulo their number.
std::optional<uint64_t> validReservoirSize(std::optional<uint64_t> reservoir_size,
                                           uint64_t max_rand) {
  if (reservoir_size) {
    util::validateGreaterThanZero(max_rand, "max_rand");
  }
  return reservoir_size;
}

// Called from the constructor's initializer list, so that the size is checked before the bucket
// vector is allocated.
uint64_t bucketCount(uint32_t num_tables, uint64_t table_range) {
  util::checkedArrayBytes({VectorHashTable::bucketBytes(num_tables, table_range)}, 1,
                          "num_tables * table_range");
  return tableEntries(num_tables, table_range);
}

// The raw generator outputs are kept without a distribution, so a seed gives the same numbers with
// every standard library. std::generate takes its generator by value, and std::ref spares copying
// the large state.
std::vector<uint32_t> drawRandomNumbers(uint32_t seed, uint64_t max_rand) {
  util::checkedArrayBytes({VectorHashTable::randomNumberBytes(max_rand)}, 1, "max_rand");
  std::vector<uint32_t> numbers(max_rand);
  std::mt19937 generator(seed);
  std::generate(numbers.begin(), numbers.end(), std::ref(generator));
  return numbers;
}

}  // namespace

// Members are initialised in the order the class declares them. _buckets must stay declared before
// _insertions_per_bucket, which takes its length from it.
VectorHashTable::VectorHashTable(uint32_t num_tables, uint64_t table_range,
                                 std::optional<uint64_t> reservoir_size, uint32_t seed,
                                 uint64_t max_rand)
    : _num_tables(num_tables),
      _table_range(table_range),
      _reservoir_size(validReservoirSize(reservoir_size, max_rand)),
      _buckets(bucketCount(num_tables, table_range)),
      _insertions_per_bucket(_buckets.size()),
      _gen_rand(drawRandomNumbers(seed, max_rand)) {}

// tableEntries throws when the bucket count itself overflows, before that count is multiplied by
// the size of a bucket.
uint64_t VectorHashTable::bucketBytes(uint32_t num_tables, uint64_t table_range) {
  return util::arrayBytes({tableEntries(num_tables, table_range)}, kEmptyBucketBytes,
                          "num_tables * table_range");
}

uint64_t VectorHashTable::randomNumberBytes(uint64_t max_rand) {
  return util::arrayBytes({max_rand}, sizeof(uint32_t), "max_rand");
}

std::shared_ptr<VectorHashTable> VectorHashTable::fromArchive(const ar::Archive& archive) {
  // The default constructor is private, so std::make_shared could not call it.
  std::shared_ptr<VectorHashTable> table(new VectorHashTable());
  table->_num_tables = static_cast<uint32_t>(archive.getAs<uint64_t>("num_tables"));
  table->_table_range = archive.getAs<uint64_t>("table_range");
  table->_reservoir_size = archive.getOpt<uint64_t>("reservoir_size");
  table->_insertions_per_bucket = archive.getAs<std::vector<uint32_t>>("insertions_per_bucket");
  table->_total_insertions = archive.getAs<uint64_t>("total_insertions");
  table->_gen_rand = archive.getAs<std::vector<uint32_t>>("gen_rand");
  const auto& labels = archive.getAs<std::vector<uint32_t>>("buckets");
  const auto& offsets = archive.getAs<std::vector<uint64_t>>("bucket_offsets");

  // The offsets are checked before the buckets they count are made. Each
  // bucket is the slice its two offsets name, wherever the first starts and
  // the last ends; only a slice that cannot be read is refused.
  std::optional<uint64_t> num_buckets = entryCount(table->_num_tables, table->_table_range);
  // The extra offset lets the last bucket read offsets[bucket + 1] like the others. A product that
  // overflows is refused here too, before it can size anything.
  if (!num_buckets || offsets.size() != *num_buckets + 1) {
    throw corruptTable(kVectorHashTable, "bucket_offsets holds " + std::to_string(offsets.size()) +
                                             " entries, not one more than the " +
                                             std::to_string(table->_num_tables) + " x " +
                                             std::to_string(table->_table_range) + " buckets.");
  }
  // A start that is not past its end, and an end within the labels, together bound both iterators
  // used below. Offsets 0, 2, 2, 5 over 5 labels give buckets of 2, 0 and 3 labels.
  for (uint64_t bucket = 0; bucket < *num_buckets; bucket++) {
    // A bucket ending before it starts would be a slice of negative length.
    if (offsets[bucket + 1] < offsets[bucket]) {
      throw std::length_error("vector");
    }
    if (offsets[bucket + 1] > labels.size()) {
      throw corruptTable(kVectorHashTable, "bucket " + std::to_string(bucket) + " ends at " +
                                               std::to_string(offsets[bucket + 1]) + ", past the " +
                                               std::to_string(labels.size()) + " stored labels.");
    }
  }
  table->_buckets.resize(*num_buckets);
  for (uint64_t bucket = 0; bucket < *num_buckets; bucket++) {
    table->_buckets[bucket].assign(labels.begin() + offsets[bucket],
                                   labels.begin() + offsets[bucket + 1]);
  }
  table->checkLoaded();
  return table;
}

// Each offset is the number of labels written so far. Buckets {7, 9}, {} and {4} become labels 7,
// 9, 4 with offsets 0, 2, 2, 3. The first pass only counts, so that the label list is allocated
// once.
ar::ArchivePtr VectorHashTable::toArchive() const {
  uint64_t num_labels = 0;
  for (const auto& bucket : _buckets) {
    num_labels += bucket.size();
  }
  std::vector<uint32_t> labels;
  labels.reserve(num_labels);
  std::vector<uint64_t> offsets;
  offsets.reserve(_buckets.size() + 1);
  offsets.push_back(0);
  for (const auto& bucket : _buckets) {
    labels.insert(labels.end(), bucket.begin(), bucket.end());
    offsets.push_back(labels.size());
  }

  auto map = ar::Map::make();
  map->set("num_tables", ar::u64(_num_tables));
  map->set("table_range", ar::u64(_table_range));
  // The key is left out when there is no reservoir, and fromArchive reads it as optional to match.
  if (_reservoir_size) {
    map->set("reservoir_size", ar::u64(*_reservoir_size));
  }
  map->set("buckets", ar::vecU32(std::move(labels)));
  map->set("bucket_offsets", ar::vecU64(std::move(offsets)));
  map->set("insertions_per_bucket", ar::vecU32(_insertions_per_bucket));
  map->set("total_insertions", ar::u64(_total_insertions));
  map->set("gen_rand", ar::vecU32(_gen_rand));
  return map;
}

// insertLabel uses one bucket number for both _buckets and _insertions_per_bucket without a bounds
// check, so both must have exactly num_tables * table_range entries.
void VectorHashTable::checkLoaded() const {
  std::optional<uint64_t> num_buckets = entryCount(_num_tables, _table_range);
  if (!num_buckets || _buckets.size() != *num_buckets ||
      _insertions_per_bucket.size() != *num_buckets) {
    throw corruptTable(kVectorHashTable,
                       std::to_string(_num_tables) + " tables of " + std::to_string(_table_range) +
                           " buckets disagree with the stored " + std::to_string(_buckets.size()) +
                           " buckets and " + std::to_string(_insertions_per_bucket.size()) +
                           " insertion counts.");
  }
  // insertLabel reduces an index modulo the number of random numbers, which would divide by zero
  // if there were none.
  if (_reservoir_size && _gen_rand.empty()) {
    throw corruptTable(kVectorHashTable,
                       "a reservoir needs stored random numbers, and there are none.");
  }
}

// Appends until the bucket is full, then overwrites or drops. A reservoir size of 0 makes an empty
// bucket full already, and its labels are dropped because no position is below 0.
void VectorHashTable::insertLabel(uint64_t bucket, uint32_t label) {
  std::vector<uint32_t>& entries = _buckets[bucket];
  // Only a full bucket samples; one that loaded data overfilled still grows.
  if (!_reservoir_size || entries.size() != *_reservoir_size) {
    entries.push_back(label);
    return;
  }
  // The counter is atomic because the threads of all tables share it. Which random number an
  // overflow gets therefore depends on how their inserts interleave.
  uint64_t random_index = static_cast<uint32_t>(_total_insertions++);
  if (random_index >= _gen_rand.size()) {
    random_index %= _gen_rand.size();
  }
  // Counts the current label too, so the first overflow divides by 1. With a reservoir of 4, a
  // tenth overflow drawing 17 gets position 17 % 10 = 7 and is dropped, while drawing 22
  // overwrites position 2.
  uint32_t offers = ++_insertions_per_bucket[bucket];
  uint32_t position = _gen_rand[random_index] % offers;
  if (position < *_reservoir_size) {
    entries[position] = label;
  }
}

// All hashes are checked before the first label is stored, so a bad one leaves no partial insert.
// label_of is called for the same item from several threads and must not change shared state.
template <class LabelOf>
void VectorHashTable::insertItems(uint64_t num_items, const uint32_t* hashes, LabelOf label_of) {
  checkInsertHashes(hashes, num_items, _num_tables, _table_range);
  // Each table sees the items in input order on one thread.
  parallel::forEach(_num_tables, [&](size_t table) {
    for (uint64_t item = 0; item < num_items; item++) {
      // With 2 tables of range 10, item 4 reads its hash for table 1 at index 9; a hash of 3 there
      // leads to bucket 13.
      insertLabel(table * _table_range + hashes[item * _num_tables + table], label_of(item));
    }
  });
}

void VectorHashTable::insert(uint64_t num_items, const uint32_t* labels, const uint32_t* hashes) {
  insertItems(num_items, hashes, [labels](uint64_t item) { return labels[item]; });
}

// The sum is formed in 64 bits and cut to 32, so labels wrap to 0 after 4294967295.
void VectorHashTable::insertConsecutive(uint64_t num_items, uint32_t start,
                                        const uint32_t* hashes) {
  insertItems(num_items, hashes,
              [start](uint64_t item) { return static_cast<uint32_t>(start + item); });
}

// Visits a label once per occurrence, table by table, so a label found in three tables is visited
// three times. No visit happens unless all hashes are in range.
template <class Visit>
void VectorHashTable::forEachFound(const uint32_t* hashes, Visit visit) const {
  checkQueryHashes(hashes, _num_tables, _table_range);
  for (uint64_t table = 0; table < _num_tables; table++) {
    for (uint32_t label : _buckets[table * _table_range + hashes[table]]) {
      visit(label);
    }
  }
}

// Adds to what `out` already holds; the set absorbs labels found more than once.
void VectorHashTable::queryUnion(const uint32_t* hashes, std::unordered_set<uint32_t>& out) const {
  forEachFound(hashes, [&out](uint32_t label) { out.insert(label); });
}

// countFoundLabels runs the visit twice, first to find the largest label and then to count, so the
// buckets must not change during the call.
void VectorHashTable::queryCounts(const uint32_t* hashes, std::vector<uint32_t>& counts) const {
  countFoundLabels([&](auto visit) { forEachFound(hashes, visit); }, counts);
}

// Appends whole buckets behind what `out` already holds, keeping duplicates and table order.
void VectorHashTable::queryAll(const uint32_t* hashes, std::vector<uint32_t>& out) const {
  checkQueryHashes(hashes, _num_tables, _table_range);
  for (uint64_t table = 0; table < _num_tables; table++) {
    const auto& bucket = _buckets[table * _table_range + hashes[table]];
    out.insert(out.end(), bucket.begin(), bucket.end());
  }
}

// The buckets themselves stay, as inserts index them directly. Clearing a vector keeps its
// capacity, so the memory remains available for refilling.
void VectorHashTable::clear() {
  for (auto& bucket : _buckets) {
    bucket.clear();
  }
}

// Later inserts append or overwrite without regard to order, so the sorting lasts only until the
// next one.
void VectorHashTable::sortBuckets() {
  for (auto& bucket : _buckets) {
    std::sort(bucket.begin(), bucket.end());
  }
}

// Replaces all buckets with empty ones before reading, so a second call does not add to what the
// first one loaded.
template <class BinaryArchive>
void VectorHashTable::loadBuckets(BinaryArchive& archive) {
  _buckets.assign(ar::loadCount(archive, kMinBucketBytes), {});
  for (auto& bucket : _buckets) {
    archive(bucket);
  }
}

template <ar::OutputArchive BinaryArchive>
void VectorHashTable::save(BinaryArchive& archive) const {
  // The buckets are written twice; loading keeps the second copy.
  archive(cereal::base_class<HashTable<uint32_t>>(this), _num_tables, _table_range, _buckets,
          _reservoir_size, _buckets, _insertions_per_bucket, _gen_rand);
}

// Reads the fields in exactly the order save writes them. The first copy of the buckets has to be
// read although the second replaces it, because the reservoir size comes after it in the stream.
template <ar::InputArchive BinaryArchive>
void VectorHashTable::load(BinaryArchive& archive) {
  archive(cereal::base_class<HashTable<uint32_t>>(this), _num_tables, _table_range);
  loadBuckets(archive);
  archive(_reservoir_size);
  loadBuckets(archive);
  archive(_insertions_per_bucket, _gen_rand);
  // The stream does not carry this total, so sampling starts again at the first random number,
  // while the counts per bucket continue from their stored values.
  _total_insertions = 0;
  checkLoaded();
}

KESTRIN_AR_INSTANTIATE_SAVE_LOAD(VectorHashTable)

}  // namespace kestrin::hashtable

// cereal writes this name when a table is saved through a base class pointer and looks it up on
// loading, so renaming it would make such streams unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::hashtable::VectorHashTable,
                               "kestrin::hashtable::VectorHashTable")
