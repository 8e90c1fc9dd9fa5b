/*
 * Turns a dataset size word into a ready label index. The word selects a shape, the shape gives a
 * count of the bytes the index will need, and the index is built only after that count has been
 * accepted.
 */
#include "automl/pax/reformulation/DefaultFlashIndex.h"

#include <stdexcept>
#include <utility>

#include "hashing/MinHash.h"
#include "hashing/UniversalHash.h"
#include "hashtable/VectorHashTable.h"
#include "utils/Ascii.h"
#include "utils/parsing/Validation.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::automl::pax {

namespace {

// The label index's table draws this many numbers for its reservoir.
constexpr uint64_t kPreDrawnNumbers = 10000;
// What a shared owner keeps beside its object (counts, the deleter's table),
// at most.
constexpr uint64_t kSharedOwnerBytes = 64;

}  // namespace

// The values follow the order of the struct's fields: hashes per table, tables, range, reservoir
// size.
FlashIndexShape FlashIndexShape::fromDatasetSize(const std::string& dataset_size) {
  const std::string size = ascii::toLower(dataset_size);
  if (size == "small") {
    return {2, 64, 10000, 128};
  }
  if (size == "medium") {
    return {3, 128, 100000, 256};
  }
  if (size == "large") {
    return {4, 256, 1000000, 512};
  }
  throw std::invalid_argument(
      "Invalid dataset_size parameter. Must be 'small', 'medium' or 'large'.");
}

// For "medium" this counts 128 * 100000 = 12800000 buckets and 3 * 128 = 384 hash functions.
uint64_t flashIndexBytes(const FlashIndexShape& shape) {
  // Widened before multiplying, so a large shape cannot wrap in 32 bits.
  const uint64_t buckets = uint64_t(shape.num_tables) * shape.range;
  const uint64_t functions = uint64_t(shape.hashes_per_table) * shape.num_tables;
  // The objects themselves; the hash function and the table are shared.
  const uint64_t objects = sizeof(hashing::MinHash) + sizeof(hashing::LshLabelIndex) +
                           sizeof(hashtable::VectorHashTable) + 2 * kSharedOwnerBytes;
  return buckets * hashtable::VectorHashTable::kEmptyBucketBytes +
         functions * sizeof(hashing::UniversalHash) + kPreDrawnNumbers * sizeof(uint32_t) + objects;
}

std::unique_ptr<hashing::LshLabelIndex> defaultFlashIndex(const std::string& dataset_size) {
  const FlashIndexShape shape = FlashIndexShape::fromDatasetSize(dataset_size);
  // Has to precede the construction below, which allocates the buckets at once.
  util::checkedArrayBytes({flashIndexBytes(shape)}, 1, "dataset_size");
  auto hash_function = std::make_shared<hashing::MinHash>(shape.hashes_per_table, shape.num_tables,
                                                          shape.range, global_random::nextSeed());
  // The reservoir size goes to the index alone; the byte count leaves it out because it covers
  // empty buckets.
  return std::make_unique<hashing::LshLabelIndex>(std::move(hash_function), shape.reservoir_size);
}

}  // namespace kestrin::automl::pax
