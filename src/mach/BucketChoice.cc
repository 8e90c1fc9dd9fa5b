#include "mach/BucketChoice.h"

#include <algorithm>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "mach/BucketStat.h"
#include "utils/random/GlobalRandom.h"
#include "utils/random/Random.h"

namespace kestrin::mach {

namespace {

// Appends `count` random buckets, compared neither with the chosen ones nor
// with each other, so a bucket can occur twice. With load balancing each is
// drawn until it holds fewer labels than the expected load, as long as some
// bucket does: the loads stay as they are while one label's buckets are
// chosen, and an index past its expected load would otherwise draw forever.
template <class Draw>
void appendRandomBuckets(const dataset::mach::MachIndex& index, std::vector<uint32_t>& buckets,
                         uint32_t count, uint32_t expected_load, bool load_balancing, Draw& draw) {
  auto light = [&](uint32_t bucket) { return index.entitiesByHash(bucket).size() < expected_load; };
  bool want_light = false;
  for (uint32_t bucket = 0; load_balancing && bucket < index.numBuckets() && !want_light;
       bucket++) {
    want_light = light(bucket);
  }
  for (uint32_t i = 0; i < count; i++) {
    uint32_t bucket = draw();
    while (want_light && !light(bucket)) {
      bucket = draw();
    }
    buckets.push_back(bucket);
  }
}

}  // namespace

RowBuckets rowBuckets(const VornVector& scores, std::optional<uint32_t> k) {
  RowBuckets buckets;
  if (k) {
    auto top = scores.topKNeurons(*k);
    while (!top.empty()) {
      buckets.push_back(top.top());
      top.pop();
    }
    return buckets;
  }
  buckets.reserve(scores.len);
  for (uint32_t i = 0; i < scores.len; i++) {
    buckets.emplace_back(scores.activations[i], scores.isDense() ? i : scores.active_neurons[i]);
  }
  return buckets;
}

uint32_t expectedLoad(const dataset::mach::MachIndex& index, uint64_t num_labels) {
  constexpr uint32_t kBeyondAnyLoad = std::numeric_limits<uint32_t>::max();
  // An index built from a map may have no buckets, which no label can enter.
  if (index.numBuckets() == 0) {
    return kBeyondAnyLoad;
  }
  const unsigned __int128 total = static_cast<unsigned __int128>(num_labels) * index.numHashes();
  const unsigned __int128 load = (total + index.numBuckets() - 1) / index.numBuckets();
  return static_cast<uint32_t>(std::min<unsigned __int128>(load, kBeyondAnyLoad));
}

std::vector<uint32_t> chooseBuckets(const dataset::mach::MachIndex& index,
                                    const std::vector<RowBuckets>& rows, uint32_t num_to_sample,
                                    uint32_t expected_load, uint32_t num_random_hashes,
                                    bool load_balancing, bool sort_random_hashes,
                                    std::string_view count_prefix) {
  const uint32_t num_hashes = index.numHashes();
  const uint32_t num_buckets = index.numBuckets();
  const std::string prefix(count_prefix);
  if (num_to_sample < num_hashes) {
    throw std::invalid_argument(
        "Sampling from fewer buckets than " + prefix +
        "hashes is not supported. If you'd like to introduce using fewer hashes, please reset the "
        "number of hashes for the index.");
  }
  if (num_to_sample > num_buckets) {
    throw std::invalid_argument("Cannot sample more buckets than there are in the index.");
  }

  std::unordered_map<uint32_t, BucketStat> stats;
  auto count = [&](uint32_t bucket, float score) {
    BucketStat& stat = stats.try_emplace(bucket, BucketStat{bucket, 0, 0}).first->second;
    stat.count++;
    stat.score += score;
  };
  for (const auto& row : rows) {
    for (const auto& [activation, bucket] : row) {
      count(bucket, activation);
    }
  }

  std::mt19937 generator(global_random::nextSeed());
  auto random_bucket = [&] { return random::uniformInt<uint32_t>(generator, 0, num_buckets - 1); };
  if (num_random_hashes > 0 && sort_random_hashes) {
    for (uint32_t i = 0; i < num_random_hashes; i++) {
      count(random_bucket(), 0);
    }
  }

  std::vector<BucketStat> ranked;
  ranked.reserve(stats.size());
  for (const auto& [bucket, stat] : stats) {
    ranked.push_back(stat);
  }
  std::sort(ranked.begin(), ranked.end(), scoreOrder);
  if (num_hashes < num_to_sample) {
    auto size = [&](uint32_t bucket) { return index.entitiesByHash(bucket).size(); };
    auto end = ranked.begin() + std::min<size_t>(num_to_sample, ranked.size());
    std::sort(ranked.begin(), end, [&](const BucketStat& a, const BucketStat& b) {
      return loadOrder(a, size(a.bucket), b, size(b.bucket), expected_load, load_balancing);
    });
  }

  if (num_random_hashes > num_hashes) {
    throw std::invalid_argument(prefix + "random_hashes cannot be greater than num hashes.");
  }
  size_t num_ranked = sort_random_hashes ? num_hashes : num_hashes - num_random_hashes;
  std::vector<uint32_t> buckets;
  for (size_t i = 0; i < std::min(num_ranked, ranked.size()); i++) {
    buckets.push_back(ranked[i].bucket);
  }
  if (num_random_hashes > 0 && !sort_random_hashes) {
    appendRandomBuckets(index, buckets, num_random_hashes, expected_load, load_balancing,
                        random_bucket);
  }
  return buckets;
}

}  // namespace kestrin::mach
