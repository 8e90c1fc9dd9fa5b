#include "archive/BinaryArchives.h"

#include "hashing/LshLabelIndex.h"

#include <cereal/types/memory.hpp>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

#include "archive/ArchiveTree.h"
#include "hashing/DWTAHashFunction.h"
#include "hashing/MinHash.h"
#include "utils/ParallelLoop.h"
#include "utils/parsing/Validation.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::hashing {

namespace {

constexpr uint64_t kMaxRand = 10000;

// (count, label) pairs, kept as a min-heap of the best k.
using RankedLabels = std::vector<std::pair<uint64_t, uint32_t>>;

// Counts each label by sorting, keeps the k best by count and then label,
// and writes them best first. `ranked` is the caller's working storage.
void rankCandidates(std::vector<uint32_t>& candidates, uint32_t k, float scale,
                    RankedLabels& ranked, std::vector<uint32_t>& labels,
                    std::vector<float>& scores) {
  std::sort(candidates.begin(), candidates.end());
  ranked.clear();
  for (auto run = candidates.begin(); run != candidates.end();) {
    auto run_end = std::upper_bound(run, candidates.end(), *run);
    ranked.emplace_back(run_end - run, *run);
    std::push_heap(ranked.begin(), ranked.end(), std::greater<>());
    if (ranked.size() > k) {
      std::pop_heap(ranked.begin(), ranked.end(), std::greater<>());
      ranked.pop_back();
    }
    run = run_end;
  }
  std::sort(ranked.begin(), ranked.end(), std::greater<>());
  labels.reserve(ranked.size());
  scores.reserve(ranked.size());
  for (const auto& [count, label] : ranked) {
    labels.push_back(label);
    scores.push_back(static_cast<float>(count) * scale);
  }
}

std::shared_ptr<HashFunction> hashFunctionFromArchive(const ar::Archive& archive) {
  const std::string& type = archive.getAs<std::string>("type");
  if (type == "minhash") {
    return MinHash::fromArchive(archive);
  }
  if (type == "dwta") {
    return DWTAHashFunction::fromArchive(archive);
  }
  throw std::invalid_argument("Invalid hash function type '" + type + "'.");
}

}  // namespace

LshLabelIndex::LshLabelIndex(std::shared_ptr<HashFunction> hash_function,
                             std::optional<uint64_t> reservoir_size)
    : _hash_function(std::move(hash_function)),
      _hashtable(std::make_shared<hashtable::VectorHashTable>(
          _hash_function->numTables(), _hash_function->range(), reservoir_size,
          global_random::nextSeed(), kMaxRand)) {}

LshLabelIndex::LshLabelIndex(std::shared_ptr<HashFunction> hash_function,
                             std::shared_ptr<hashtable::VectorHashTable> hashtable,
                             uint64_t total_samples_indexed)
    : _hash_function(std::move(hash_function)),
      _total_samples_indexed(total_samples_indexed),
      _hashtable(std::move(hashtable)) {}

std::vector<uint32_t> LshLabelIndex::hashBatch(const VornBatch& batch) const {
  const size_t num_tables = _hash_function->numTables();
  std::vector<uint32_t> hashes(batch.getBatchSize() * num_tables);
  parallel::forEach(batch.getBatchSize(), [&](size_t i) {
    const VornVector& vector = batch.vectors[i];
    uint32_t* output = hashes.data() + i * num_tables;
    if (vector.isDense()) {
      _hash_function->hashDense(vector.activations, vector.len, output);
    } else {
      _hash_function->hashSparse(vector.active_neurons, vector.activations, vector.len, output);
    }
  });
  return hashes;
}

void LshLabelIndex::addBatch(const VornBatch& batch, const std::vector<uint32_t>& labels) {
  // Counted as offered, before any check: a refused batch counts too.
  _total_samples_indexed += static_cast<uint32_t>(batch.getBatchSize());
  if (labels.size() != batch.getBatchSize()) {
    throw std::invalid_argument("Batch size and number of labels must match.");
  }
  std::vector<uint32_t> hashes = hashBatch(batch);
  _hashtable->insert(batch.getBatchSize(), labels.data(), hashes.data());
}

LshLabelIndex::QueryResults LshLabelIndex::query(const VornBatch& batch, uint32_t k,
                                                 bool pad_zeros) const {
  const size_t num_queries = batch.getBatchSize();
  QueryResults results;
  // References, not structured bindings: clang cannot name bindings inside an
  // OpenMP region.
  auto& labels = results.first;
  auto& scores = results.second;
  if (pad_zeros) {
    util::checkedArrayBytes({paddedQueryBytes(num_queries, k)}, 1, "top_k");
  }
  labels.resize(num_queries);
  scores.resize(num_queries);
  std::vector<uint32_t> hashes = hashBatch(batch);
  const uint32_t num_tables = _hashtable->numTables();
  const float scale = 1.0f / static_cast<float>(num_tables);

  parallel::ErrorCapture errors;
#pragma omp parallel if (num_queries > 1)
  {
    // Working storage per thread, reused across its queries.
    std::vector<uint32_t> candidates;
    RankedLabels ranked;
#pragma omp for schedule(static)
    for (size_t q = 0; q < num_queries; q++) {
      errors.run([&] {
        candidates.clear();
        _hashtable->queryAll(hashes.data() + q * num_tables, candidates);
        rankCandidates(candidates, k, scale, ranked, labels[q], scores[q]);
        if (pad_zeros && labels[q].size() < k) {
          labels[q].resize(k, 0);
          scores[q].resize(k, 0.0f);
        }
      });
    }
  }
  errors.rethrowIfAny();
  return results;
}

uint64_t LshLabelIndex::paddedQueryBytes(uint64_t num_queries, uint32_t k) const {
  // The batch's hashes, and per query two lists of k.
  return util::arrayBytes({num_queries, _hash_function->numTables()}, sizeof(uint32_t), "top_k") +
         util::arrayBytes({num_queries},
                          2 * sizeof(std::vector<uint32_t>) +
                              util::arrayBytes({k}, sizeof(uint32_t) + sizeof(float), "top_k"),
                          "top_k");
}

ar::ArchivePtr LshLabelIndex::toArchive() const {
  auto map = ar::Map::make();
  map->set("hash_function", _hash_function->toArchive());
  map->set("hashtable", _hashtable->toArchive());
  map->set("total_samples_indexed", ar::u64(_total_samples_indexed));
  return map;
}

std::unique_ptr<LshLabelIndex> LshLabelIndex::fromArchive(const ar::Archive& archive) {
  uint64_t total_samples_indexed = archive.getAs<uint64_t>("total_samples_indexed");
  auto hashtable = hashtable::VectorHashTable::fromArchive(*archive.get("hashtable"));
  auto hash_function = hashFunctionFromArchive(*archive.get("hash_function"));
  checkFit(hash_function, hashtable);
  return std::unique_ptr<LshLabelIndex>(
      new LshLabelIndex(std::move(hash_function), std::move(hashtable), total_samples_indexed));
}

void LshLabelIndex::checkFit(const std::shared_ptr<HashFunction>& hash_function,
                             const std::shared_ptr<hashtable::VectorHashTable>& hashtable) {
  if (!hash_function || !hashtable) {
    throw std::runtime_error(
        "Corrupt LSH label index: its hash function or hash table is missing.");
  }
  // A DWTA function read from a tree may report a smaller range than it was
  // built with; what matters is that its hashes stay within the buckets.
  if (hash_function->numTables() != hashtable->numTables() ||
      hash_function->range() > hashtable->range()) {
    throw std::runtime_error("Corrupt LSH label index: a hash function of " +
                             std::to_string(hash_function->numTables()) + " tables and range " +
                             std::to_string(hash_function->range()) +
                             " does not fit a hash table of " +
                             std::to_string(hashtable->numTables()) + " tables and range " +
                             std::to_string(hashtable->range()) + ".");
  }
}

template <ar::OutputArchive BinaryArchive>
void LshLabelIndex::save(BinaryArchive& archive) const {
  archive(_hash_function, _hashtable, _total_samples_indexed);
}

template <ar::InputArchive BinaryArchive>
void LshLabelIndex::load(BinaryArchive& archive) {
  std::shared_ptr<HashFunction> hash_function;
  std::shared_ptr<hashtable::VectorHashTable> hashtable;
  uint64_t total_samples_indexed = 0;
  archive(hash_function, hashtable, total_samples_indexed);
  checkFit(hash_function, hashtable);
  _hash_function = std::move(hash_function);
  _hashtable = std::move(hashtable);
  _total_samples_indexed = total_samples_indexed;
}

KESTRIN_AR_INSTANTIATE_SAVE_LOAD(LshLabelIndex)

}  // namespace kestrin::hashing
