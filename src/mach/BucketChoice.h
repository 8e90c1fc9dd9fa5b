#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dataset/mach/MachIndex.h"
#include "mach/RowBuckets.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::mach {

namespace detail {

void checkBucketsToSample(const dataset::mach::MachIndex& index, uint32_t num_to_sample,
                          std::string_view count_prefix);

void checkRandomHashes(const dataset::mach::MachIndex& index, uint32_t num_random_hashes,
                       std::string_view count_prefix);

uint32_t randomBucket(const dataset::mach::MachIndex& index, std::mt19937& generator);

// Appends `count` random buckets, compared neither with the chosen ones nor
// with each other, so a bucket can occur twice; with load balancing only
// buckets below the expected load, while there are any.
void appendRandomBuckets(const dataset::mach::MachIndex& index, std::vector<uint32_t>& buckets,
                         uint32_t count, uint32_t expected_load, bool load_balancing,
                         std::mt19937& generator);

}  // namespace detail

// The orders on the records of one label's candidate buckets. A `Record` has
// `bucket` and `score` and counts the rows (and random draws) naming its
// bucket under `Votes`: each owner of a MACH index keeps its own record type.

// More votes first; equal votes, higher score first.
template <class Record, uint32_t Record::*Votes>
bool scoreOrder(const Record& a, const Record& b) {
  if (a.*Votes != b.*Votes) {
    return a.*Votes > b.*Votes;
  }
  return a.score > b.score;
}

// By the buckets' current loads in the index (`size_a`, `size_b` labels)
// against the expected load: with load balancing every bucket below it comes
// first, in score order, and the others follow by size; without, by size.
// Equal sizes fall back to score order.
template <class Record, uint32_t Record::*Votes>
bool loadOrder(const Record& a, uint64_t size_a, const Record& b, uint64_t size_b,
               uint32_t expected_load, bool load_balancing) {
  if (load_balancing && size_a < expected_load && size_b < expected_load) {
    return scoreOrder<Record, Votes>(a, b);
  }
  if (size_a != size_b) {
    return size_a < size_b;
  }
  return scoreOrder<Record, Votes>(a, b);
}

// The load of a bucket once `num_labels` labels of the index's hashes are
// spread evenly, rounded up: counted without wrapping, and 2^32 - 1 (more
// than any bucket holds) for a load beyond 32 bits or an index without
// buckets.
uint32_t expectedLoad(const dataset::mach::MachIndex& index, uint64_t num_labels);

// The num_hashes buckets of a new label from what the model scores for its
// rows: the buckets named by most rows, then by summed activation; the first
// `num_to_sample` of them reordered by load order; `num_random_hashes` random
// buckets voted in (sort_random_hashes) or appended, where one may repeat a
// bucket already chosen. Every owner of a MACH index chooses a new label's
// buckets here, so all of them follow one rule.
//
// `count_prefix` is how the caller's options name the counts ("n_" or
// "num_"), for the messages. Draws one seed from the process-wide generator
// once the number to sample passed its checks, and checks the number of
// random buckets right after, before any draw. The index is only read.
template <class Record, uint32_t Record::*Votes>
std::vector<uint32_t> chooseBuckets(const dataset::mach::MachIndex& index,
                                    const std::vector<RowBuckets>& rows, uint32_t num_to_sample,
                                    uint32_t expected_load, uint32_t num_random_hashes,
                                    bool load_balancing, bool sort_random_hashes,
                                    std::string_view count_prefix) {
  detail::checkBucketsToSample(index, num_to_sample, count_prefix);
  std::unordered_map<uint32_t, Record> records;
  auto vote = [&](uint32_t bucket, float score) {
    auto [entry, inserted] = records.try_emplace(bucket);
    Record& record = entry->second;
    if (inserted) {
      record.bucket = bucket;
    }
    record.*Votes += 1;
    record.score += score;
  };
  for (const auto& row : rows) {
    for (const auto& [activation, bucket] : row) {
      vote(bucket, activation);
    }
  }

  std::mt19937 generator(global_random::nextSeed());
  detail::checkRandomHashes(index, num_random_hashes, count_prefix);
  if (num_random_hashes > 0 && sort_random_hashes) {
    for (uint32_t i = 0; i < num_random_hashes; i++) {
      vote(detail::randomBucket(index, generator), 0);
    }
  }

  std::vector<Record> ranked;
  ranked.reserve(records.size());
  for (const auto& [bucket, record] : records) {
    ranked.push_back(record);
  }
  std::sort(ranked.begin(), ranked.end(), scoreOrder<Record, Votes>);
  const uint32_t num_hashes = index.numHashes();
  if (num_hashes < num_to_sample) {
    auto size = [&](uint32_t bucket) { return index.entitiesByHash(bucket).size(); };
    auto end = ranked.begin() + std::min<size_t>(num_to_sample, ranked.size());
    std::sort(ranked.begin(), end, [&](const Record& a, const Record& b) {
      return loadOrder<Record, Votes>(a, size(a.bucket), b, size(b.bucket), expected_load,
                                      load_balancing);
    });
  }

  size_t num_ranked = sort_random_hashes ? num_hashes : num_hashes - num_random_hashes;
  std::vector<uint32_t> buckets;
  for (size_t i = 0; i < std::min(num_ranked, ranked.size()); i++) {
    buckets.push_back(ranked[i].bucket);
  }
  if (num_random_hashes > 0 && !sort_random_hashes) {
    detail::appendRandomBuckets(index, buckets, num_random_hashes, expected_load, load_balancing,
                                generator);
  }
  return buckets;
}

}  // namespace kestrin::mach
