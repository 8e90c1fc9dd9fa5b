/*
 * Supplies the checks, random draws and expected load behind the choice of a new label's buckets.
 * The two checks keep the counts within what the index offers before the ranking uses them. Random
 * buckets come from the caller's generator, and the index is only read.
 */
#include "mach/BucketChoice.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "utils/random/Random.h"

namespace kestrin::mach::detail {

// Passing both tests also proves that the index has at least as many buckets as hashes.
void checkBucketsToSample(const dataset::mach::MachIndex& index, uint32_t num_to_sample,
                          std::string_view count_prefix) {
  if (num_to_sample < index.numHashes()) {
    throw std::invalid_argument(
        "Sampling from fewer buckets than " + std::string(count_prefix) +
        "hashes is not supported. If you'd like to introduce using fewer hashes, please reset the "
        "number of hashes for the index.");
  }
  if (num_to_sample > index.numBuckets()) {
    throw std::invalid_argument("Cannot sample more buckets than there are in the index.");
  }
}

// chooseBuckets subtracts this count from the number of hashes in unsigned arithmetic, which would
// wrap if it were larger.
void checkRandomHashes(const dataset::mach::MachIndex& index, uint32_t num_random_hashes,
                       std::string_view count_prefix) {
  if (num_random_hashes > index.numHashes()) {
    throw std::invalid_argument(std::string(count_prefix) +
                                "random_hashes cannot be greater than num hashes.");
  }
}

// The upper bound is numBuckets() - 1, so the index must have a bucket.
uint32_t randomBucket(const dataset::mach::MachIndex& index, std::mt19937& generator) {
  return random::uniformInt<uint32_t>(generator, 0, index.numBuckets() - 1);
}

// The loads stay as they are while one label's buckets are chosen, so an
// index past its expected load everywhere would otherwise draw forever.
void appendRandomBuckets(const dataset::mach::MachIndex& index, std::vector<uint32_t>& buckets,
                         uint32_t count, uint32_t expected_load, bool load_balancing,
                         std::mt19937& generator) {
  auto light = [&](uint32_t bucket) { return index.entitiesByHash(bucket).size() < expected_load; };
  // Stays false without load balancing, and then the first draw is taken.
  bool want_light = false;
  for (uint32_t bucket = 0; load_balancing && bucket < index.numBuckets() && !want_light;
       bucket++) {
    want_light = light(bucket);
  }
  for (uint32_t i = 0; i < count; i++) {
    uint32_t bucket = randomBucket(index, generator);
    // Ends because the scan above found at least one bucket that passes.
    while (want_light && !light(bucket)) {
      bucket = randomBucket(index, generator);
    }
    buckets.push_back(bucket);
  }
}

}  // namespace kestrin::mach::detail

namespace kestrin::mach {

uint32_t expectedLoad(const dataset::mach::MachIndex& index, uint64_t num_labels) {
  constexpr uint32_t kBeyondAnyLoad = std::numeric_limits<uint32_t>::max();
  // An index built from a map may have no buckets, which no label can enter.
  if (index.numBuckets() == 0) {
    return kBeyondAnyLoad;
  }
  const unsigned __int128 total = static_cast<unsigned __int128>(num_labels) * index.numHashes();
  // Adding numBuckets() - 1 rounds up: 10 labels with 3 hashes over 8 buckets give (30 + 7) / 8 =
  // 4.
  const unsigned __int128 load = (total + index.numBuckets() - 1) / index.numBuckets();
  // Limited before the cast, which would otherwise drop the high bits and turn a huge load into a
  // small one.
  return static_cast<uint32_t>(std::min<unsigned __int128>(load, kBeyondAnyLoad));
}

}  // namespace kestrin::mach
