#include "archive/BinaryArchives.h"

#include "hashtable/SampledHashTable.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "hashtable/TableChecks.h"
#include "utils/HugePages.h"
#include "utils/ParallelLoop.h"
#include "utils/SafeFileIO.h"
#include "utils/parsing/Validation.h"

namespace kestrin::hashtable {

namespace {

constexpr const char* kTable = "sampled hash table";

// Queries that insert labels write counts and slots while other queries read
// them, so queries access both atomically; relaxed loads and stores cost the
// same as plain ones here. Bulk inserts, which overlap no query, need not.
uint32_t loadRelaxed(const uint32_t& value) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(value)).load(std::memory_order_relaxed);
}

void storeRelaxed(uint32_t& slot, uint32_t label) {
  std::atomic_ref<uint32_t>(slot).store(label, std::memory_order_relaxed);
}

uint32_t fetchAdd(uint32_t& counter, uint32_t added) {
  return std::atomic_ref<uint32_t>(counter).fetch_add(added);
}

// The buckets of a query lie far apart, one per table; asking for a group
// of them ahead lets their cache misses overlap instead of queueing.
constexpr uint64_t kTablesAhead = 16;

uint64_t validMaxRand(uint64_t max_rand) {
  util::validateGreaterThanZero(max_rand, "max_rand");
  util::checkedArrayBytes({SampledHashTable::randomNumberBytes(max_rand)}, 1, "max_rand");
  return max_rand;
}

}  // namespace

SampledHashTable::SampledHashTable(uint64_t num_tables, uint64_t reservoir_size, uint64_t range,
                                   uint32_t seed, uint64_t max_rand)
    : _num_tables(num_tables),
      _reservoir_size(reservoir_size),
      _range(range),
      _max_rand(validMaxRand(max_rand)),
      _gen_rand(max_rand) {
  // Sizes past 64 bits are refused now, not at the first write.
  tableEntries(tableEntries(num_tables, range), reservoir_size);
  std::mt19937 generator(seed);
  std::generate(_gen_rand.begin() + 1, _gen_rand.end(), std::ref(generator));
}

uint64_t SampledHashTable::randomNumberBytes(uint64_t max_rand) {
  return util::arrayBytes({max_rand}, sizeof(uint32_t), "max_rand");
}

uint64_t SampledHashTable::storageBytes(uint64_t num_tables, uint64_t range,
                                        uint64_t reservoir_size, const std::string& name) {
  // A count per bucket and its slots. util::arrayBytes refuses either far
  // below the entries tableEntries refuses, so sizes an owner has not
  // checked are refused under its name.
  return util::arrayBytes({num_tables, range}, sizeof(uint32_t), name) +
         util::arrayBytes({num_tables, range, reservoir_size}, sizeof(uint32_t), name);
}

void SampledHashTable::checkStorageBytes() const {
  util::checkedArrayBytes({storageBytes(_num_tables, _range, _reservoir_size)}, 1, kStorageName);
}

std::shared_ptr<SampledHashTable> SampledHashTable::fromArchive(const ar::Archive& archive) {
  std::shared_ptr<SampledHashTable> table(new SampledHashTable());
  table->_num_tables = archive.getAs<uint64_t>("num_tables");
  table->_reservoir_size = archive.getAs<uint64_t>("reservoir_size");
  table->_range = archive.getAs<uint64_t>("range");
  table->_max_rand = archive.getAs<std::vector<uint32_t>>("gen_rand").size();
  table->_data = archive.getAs<std::vector<uint32_t>>("data");
  table->_counters = archive.getAs<std::vector<uint32_t>>("counters");
  table->_gen_rand = archive.getAs<std::vector<uint32_t>>("gen_rand");
  table->checkLoaded();
  return table;
}

ar::ArchivePtr SampledHashTable::toArchive() const {
  // A table without storage writes the zeros its storage would hold.
  if (!hasStorage()) {
    checkStorageBytes();
  }
  auto map = ar::Map::make();
  map->set("num_tables", ar::u64(_num_tables));
  map->set("reservoir_size", ar::u64(_reservoir_size));
  map->set("range", ar::u64(_range));
  map->set("data", ar::vecU32(storedData()));
  map->set("counters", ar::vecU32(storedCounters()));
  map->set("gen_rand", ar::vecU32(_gen_rand));
  return map;
}

std::vector<uint32_t> SampledHashTable::storedData() const {
  if (!hasStorage()) {
    return std::vector<uint32_t>(tableEntries(tableEntries(_num_tables, _range), _reservoir_size));
  }
  return _data;
}

std::vector<uint32_t> SampledHashTable::storedCounters() const {
  if (!hasStorage()) {
    return std::vector<uint32_t>(tableEntries(_num_tables, _range));
  }
  std::vector<uint32_t> counters(_counters.size());
  std::transform(_counters.begin(), _counters.end(), counters.begin(), loadRelaxed);
  return counters;
}

bool SampledHashTable::hasStorage() const {
  return std::atomic_ref<bool>(const_cast<bool&>(_has_storage)).load(std::memory_order_acquire);
}

void SampledHashTable::ensureStorage() {
  if (hasStorage()) {
    return;
  }
  // Taken once per table, so one lock for all tables costs nothing; inside
  // it, so that queries storing labels at once allocate one copy. A failed
  // allocation leaves the table without storage, and is rethrown once the
  // lock is released.
  static std::mutex taking_storage;
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> lock(taking_storage);
    if (!hasStorage()) {
      try {
        checkStorageBytes();
        _data = util::hugePageVector<uint32_t>(
            tableEntries(tableEntries(_num_tables, _range), _reservoir_size));
        _counters = util::hugePageVector<uint32_t>(tableEntries(_num_tables, _range));
        std::atomic_ref<bool>(_has_storage).store(true, std::memory_order_release);
      } catch (...) {
        _data = std::vector<uint32_t>();
        failure = std::current_exception();
      }
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void SampledHashTable::checkLoaded() {
  if (_max_rand == 0 || _gen_rand.size() != _max_rand) {
    throw corruptTable(kTable, "max_rand is " + std::to_string(_max_rand) + " but " +
                                   std::to_string(_gen_rand.size()) +
                                   " random numbers are stored; at least 1 is needed.");
  }
  std::optional<uint64_t> buckets = entryCount(_num_tables, _range);
  std::optional<uint64_t> slots = buckets ? entryCount(*buckets, _reservoir_size) : std::nullopt;
  if (!slots || _counters.size() != *buckets || _data.size() != *slots) {
    throw corruptTable(kTable, std::to_string(_num_tables) + " tables of " +
                                   std::to_string(_range) + " buckets with reservoirs of " +
                                   std::to_string(_reservoir_size) + " disagree with the stored " +
                                   std::to_string(_counters.size()) + " counters and " +
                                   std::to_string(_data.size()) + " slots.");
  }
  std::atomic_ref<bool>(_has_storage).store(true, std::memory_order_release);
}

void SampledHashTable::insertLabel(uint64_t bucket, uint32_t label) {
  // Only the one thread that fills this bucket's table touches it, and no
  // query runs meanwhile, so plain accesses suffice.
  uint32_t count = _counters[bucket]++;
  uint64_t slot = count;
  if (count >= _reservoir_size) {
    uint32_t random = _gen_rand[count < _max_rand ? count : count % _max_rand];
    // Taken in 64 bits so that a count of 2^32 - 1 cannot divide by zero;
    // every other count gives the 32-bit result.
    slot = random % (uint64_t(count) + 1);
    if (slot >= _reservoir_size) {
      return;
    }
  }
  slots(bucket)[slot] = label;
}

template <class HashOf, class LabelOf>
void SampledHashTable::insertItems(uint64_t num_items, HashOf hash_of, LabelOf label_of) {
  // One thread per table: a table's buckets then stay in that core's cache
  // while it takes every item, and each bucket sees the items in order. The
  // buckets are asked for a few items ahead, as the hashes tell them.
  constexpr uint64_t kItemsAhead = 8;
  parallel::forEach(_num_tables, [&](size_t table) {
    for (uint64_t item = 0; item < num_items; item++) {
      if (item + kItemsAhead < num_items) {
        uint64_t ahead = bucketIndex(table, hash_of(item + kItemsAhead, table));
        __builtin_prefetch(&_counters[ahead], /* rw= */ 1);
        __builtin_prefetch(slots(ahead), /* rw= */ 1);
      }
      insertLabel(bucketIndex(table, hash_of(item, table)), label_of(item));
    }
  });
}

void SampledHashTable::insert(uint64_t num_items, const uint32_t* labels, const uint32_t* hashes) {
  checkInsertHashes(hashes, num_items, _num_tables, _range);
  ensureStorage();
  insertItems(
      num_items,
      [this, hashes](uint64_t item, uint64_t table) { return hashes[item * _num_tables + table]; },
      [labels](uint64_t item) { return labels[item]; });
}

void SampledHashTable::insertConsecutive(uint64_t num_items, uint32_t start,
                                         const uint32_t* hashes) {
  checkInsertHashes(hashes, num_items, _num_tables, _range);
  ensureStorage();
  insertItems(
      num_items,
      [this, hashes](uint64_t item, uint64_t table) { return hashes[item * _num_tables + table]; },
      [start](uint64_t item) { return static_cast<uint32_t>(start + item); });
}

void SampledHashTable::insertConsecutiveByTable(uint64_t num_items, uint32_t start,
                                                const uint32_t* hashes) {
  checkInsertHashes(hashes, num_items, _num_tables, _range, /* by_table= */ true);
  ensureStorage();
  insertItems(
      num_items,
      [num_items, hashes](uint64_t item, uint64_t table) {
        return hashes[table * num_items + item];
      },
      [start](uint64_t item) { return static_cast<uint32_t>(start + item); });
}

uint64_t SampledHashTable::liveCount(uint64_t bucket) const {
  return std::min<uint64_t>(_reservoir_size, loadRelaxed(_counters[bucket]));
}

template <class Visit>
void SampledHashTable::forEachFound(const uint32_t* hashes, Visit visit) const {
  checkQueryHashes(hashes, _num_tables, _range);
  if (!hasStorage()) {
    return;
  }
  for (uint64_t first = 0; first < _num_tables; first += kTablesAhead) {
    uint64_t end = std::min(first + kTablesAhead, _num_tables);
    prefetchBuckets(hashes, first, end);
    for (uint64_t table = first; table < end; table++) {
      uint64_t bucket = bucketIndex(table, hashes[table]);
      const uint32_t* bucket_slots = slots(bucket);
      for (uint64_t slot = 0, live = liveCount(bucket); slot < live; slot++) {
        visit(loadRelaxed(bucket_slots[slot]));
      }
    }
  }
}

void SampledHashTable::queryUnion(const uint32_t* hashes, std::unordered_set<uint32_t>& out) const {
  forEachFound(hashes, [&out](uint32_t label) { out.insert(label); });
}

void SampledHashTable::queryCounts(const uint32_t* hashes, std::vector<uint32_t>& counts) const {
  countFoundLabels([&](auto visit) { forEachFound(hashes, visit); }, counts);
}

void SampledHashTable::queryAll(const uint32_t* hashes, std::vector<uint32_t>& out) const {
  forEachFound(hashes, [&out](uint32_t label) { out.push_back(label); });
}

void SampledHashTable::prefetchBuckets(const uint32_t* hashes, uint64_t first, uint64_t end) const {
  for (uint64_t table = first; table < std::min(end, _num_tables); table++) {
    uint64_t bucket = bucketIndex(table, hashes[table]);
    __builtin_prefetch(&_counters[bucket]);
    __builtin_prefetch(slots(bucket));
  }
}

void SampledHashTable::storeQueriedLabels(const uint32_t* hashes, const uint32_t* labels,
                                          size_t num_labels) {
  thread_local std::vector<uint64_t> full_slots;
  full_slots.resize(num_labels);
  for (size_t i = 0; i < num_labels; i++) {
    uint32_t spread = 13 * labels[i];
    uint32_t random = _gen_rand[spread < _max_rand ? spread : spread % _max_rand];
    full_slots[i] = random < _reservoir_size ? random : random % _reservoir_size;
  }
  // Bucket by bucket, all labels at once: one atomic add reserves the
  // labels' consecutive counts, as one increment per label would, where
  // label by label every table's bucket took a locked increment per label,
  // each waiting for its cache line. The next tables' buckets are asked for
  // ahead.
  const auto added = static_cast<uint32_t>(num_labels);
  for (uint64_t table = 0; table < _num_tables; table++) {
    if (table % kTablesAhead == 0) {
      prefetchBuckets(hashes, table, table + 2 * kTablesAhead);
    }
    uint64_t bucket = bucketIndex(table, hashes[table]);
    uint32_t count = fetchAdd(_counters[bucket], added);
    uint32_t* bucket_slots = slots(bucket);
    for (size_t i = 0; i < num_labels; i++, count++) {
      storeRelaxed(bucket_slots[count < _reservoir_size ? count : full_slots[i]], labels[i]);
    }
  }
}

void SampledHashTable::queryAndInsertLabelsIfNotFound(const uint32_t* hashes,
                                                      std::unordered_set<uint32_t>& labels,
                                                      uint32_t limit) {
  // Kept per thread so that a call allocates only through the caller's set.
  thread_local std::vector<uint32_t> label_list;
  thread_local std::vector<uint32_t> found;
  label_list.assign(labels.begin(), labels.end());
  queryAndInsertLabelsIfNotFound(hashes, label_list.data(), label_list.size(), limit, found);
  labels.insert(found.begin(), found.end());
}

void SampledHashTable::queryAndInsertLabelsIfNotFound(const uint32_t* hashes,
                                                      const uint32_t* labels, size_t num_labels,
                                                      uint32_t limit,
                                                      std::vector<uint32_t>& found) {
  checkQueryHashes(hashes, _num_tables, _range);
  found.clear();
  // Taken in 32 bits: with more labels than the limit the budget wraps
  // around, so every bucket is taken whole and only labels found in none of
  // them are stored again.
  uint64_t budget = static_cast<uint32_t>(limit - static_cast<uint32_t>(num_labels));
  for (uint64_t table = 0; hasStorage() && table < _num_tables; table++) {
    if (table % kTablesAhead == 0) {
      prefetchBuckets(hashes, table, table + kTablesAhead);
    }
    uint64_t bucket = bucketIndex(table, hashes[table]);
    uint64_t live = liveCount(bucket);
    const uint32_t* bucket_slots = slots(bucket);
    for (uint64_t slot = 0; slot < std::min(budget, live); slot++) {
      found.push_back(loadRelaxed(bucket_slots[slot]));
    }
    if (budget < live) {
      break;
    }
    budget -= live;
  }
  std::sort(found.begin(), found.end());
  // A table without slots has nowhere to store a label.
  if (_reservoir_size == 0) {
    return;
  }
  thread_local std::vector<uint32_t> missing;
  missing.clear();
  for (size_t i = 0; i < num_labels; i++) {
    if (!std::binary_search(found.begin(), found.end(), labels[i])) {
      missing.push_back(labels[i]);
    }
  }
  if (!missing.empty()) {
    ensureStorage();
    storeQueriedLabels(hashes, missing.data(), missing.size());
  }
}

uint32_t SampledHashTable::maxElement() const {
  uint32_t largest = 0;
  if (!hasStorage()) {
    return largest;
  }
  for (uint64_t bucket = 0; bucket < _counters.size(); bucket++) {
    const uint32_t* bucket_slots = slots(bucket);
    for (uint64_t slot = 0, live = liveCount(bucket); slot < live; slot++) {
      largest = std::max(largest, loadRelaxed(bucket_slots[slot]));
    }
  }
  return largest;
}

void SampledHashTable::clear() {
  if (hasStorage()) {
    std::fill(_counters.begin(), _counters.end(), 0);
  }
}

void SampledHashTable::save(const std::string& path) const {
  util::writeFile(path, "sampled hash table", [this](std::ostream& output) { save(output); });
}

void SampledHashTable::save(std::ostream& output) const {
  ar::BinaryOutputArchive archive(output);
  archive(*this);
}

std::shared_ptr<SampledHashTable> SampledHashTable::load(const std::string& path) {
  auto input = util::openInputFile(path, std::ios::in | std::ios::binary);
  return load(input);
}

std::shared_ptr<SampledHashTable> SampledHashTable::load(std::istream& input) {
  ar::BinaryInputArchive archive(input);
  std::shared_ptr<SampledHashTable> table(new SampledHashTable());
  archive(*table);
  return table;
}

template <ar::OutputArchive BinaryArchive>
void SampledHashTable::save(BinaryArchive& archive) const {
  archive(cereal::base_class<HashTable<uint32_t>>(this), _num_tables, _reservoir_size, _range,
          _max_rand);
  if (hasStorage()) {
    archive(_data, _counters, _gen_rand);
  } else {
    checkStorageBytes();
    archive(storedData(), storedCounters(), _gen_rand);
  }
}

template <ar::InputArchive BinaryArchive>
void SampledHashTable::load(BinaryArchive& archive) {
  archive(cereal::base_class<HashTable<uint32_t>>(this), _num_tables, _reservoir_size, _range,
          _max_rand, _data, _counters, _gen_rand);
  checkLoaded();
}

KESTRIN_AR_INSTANTIATE_SAVE_LOAD(SampledHashTable)

}  // namespace kestrin::hashtable

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::hashtable::SampledHashTable,
                               "kestrin::hashtable::SampledHashTable")
