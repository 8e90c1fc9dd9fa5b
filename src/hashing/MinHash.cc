#include "archive/BinaryArchives.h"

#include "hashing/MinHash.h"

#include <cereal/types/base_class.hpp>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "hashing/Densification.h"
#include "hashing/HashCombine.h"
#include "utils/Exceptions.h"
#include "utils/parsing/Validation.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::hashing {

namespace {

std::vector<UniversalHash> drawHashFunctions(uint64_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<UniversalHash> functions;
  functions.reserve(count);
  for (uint64_t i = 0; i < count; i++) {
    functions.emplace_back(static_cast<uint32_t>(generator()));
  }
  return functions;
}

uint64_t functionCount(uint32_t hashes_per_table, uint32_t num_tables) {
  util::validateGreaterThanZero(hashes_per_table, "hashes_per_table");
  const uint32_t count =
      util::checkedProduct(hashes_per_table, num_tables, "hashes_per_table * num_tables");
  util::checkedArrayBytes({MinHash::functionBytes(count)}, 1, "hashes_per_table * num_tables");
  return count;
}

uint32_t validRange(uint32_t range) {
  util::validateGreaterThanZero(range, "range");
  return range;
}

}  // namespace

MinHash::MinHash(uint32_t hashes_per_table, uint32_t num_tables, uint32_t range, uint32_t seed)
    : MinHash(hashes_per_table, num_tables, validRange(range),
              drawHashFunctions(functionCount(hashes_per_table, num_tables), seed)) {}

MinHash::MinHash(uint32_t hashes_per_table, uint32_t num_tables, uint32_t range,
                 std::vector<UniversalHash> hash_functions)
    : HashFunction(num_tables, range),
      _hashes_per_table(hashes_per_table),
      _num_hashes(hashes_per_table * num_tables),
      _hash_functions(std::move(hash_functions)) {}

uint64_t MinHash::functionBytes(uint32_t count) {
  // Each function is a table of 16 KiB.
  return util::arrayBytes({count}, sizeof(UniversalHash), "hashes_per_table * num_tables");
}

std::shared_ptr<MinHash> MinHash::fromArchive(const ar::Archive& archive) {
  auto num_tables = static_cast<uint32_t>(archive.getAs<uint64_t>("num_tables"));
  auto range = static_cast<uint32_t>(archive.getAs<uint64_t>("range"));
  auto hashes_per_table = static_cast<uint32_t>(archive.getAs<uint64_t>("hashes_per_table"));
  std::vector<UniversalHash> functions;
  for (const auto& function : archive.get("hash_functions")->list()) {
    functions.emplace_back(*function);
  }
  std::shared_ptr<MinHash> hash(
      new MinHash(hashes_per_table, num_tables, range, std::move(functions)));
  hash->checkLoaded();
  return hash;
}

void MinHash::checkLoaded() const {
  if (range() == 0 || _hashes_per_table == 0) {
    throw std::runtime_error("Corrupt MinHash: hashes_per_table and range must be greater than 0.");
  }
  uint64_t expected = uint64_t(_hashes_per_table) * numTables();
  if (_num_hashes != expected || _hash_functions.size() != expected) {
    throw std::runtime_error("Corrupt MinHash: " + std::to_string(numTables()) + " tables of " +
                             std::to_string(_hashes_per_table) + " hashes need " +
                             std::to_string(expected) + " hash functions, found " +
                             std::to_string(_hash_functions.size()) + ".");
  }
}

void MinHash::hashSparse(const uint32_t* indices, const float* /* values */, uint32_t length,
                         uint32_t* output) const {
  // Each function's tables stay in cache while it passes over all indices,
  // and the minima of a table are combined as they come, so nothing is
  // allocated.
  const UniversalHash* function = _hash_functions.data();
  for (uint32_t table = 0; table < numTables(); table++) {
    uint32_t hash = 0;
    for (uint32_t k = 0; k < _hashes_per_table; k++, function++) {
      uint32_t minimum = kEmptyBin;
      for (uint32_t i = 0; i < length; i++) {
        minimum = std::min(minimum, static_cast<uint32_t>(function->hashKey(indices[i])));
      }
      hash = k == 0 ? minimum : combineHashes(hash, minimum);
    }
    output[table] = hash % range();
  }
}

void MinHash::hashDense(const float*, uint32_t, uint32_t*) const {
  throw exceptions::NotImplemented("MinHash cannot hash dense arrays.");
}

std::unique_ptr<HashFunction> MinHash::copyWithNewSeed() const {
  return std::make_unique<MinHash>(_hashes_per_table, numTables(), range(),
                                   global_random::nextSeed());
}

ar::ArchivePtr MinHash::toArchive() const {
  auto functions = ar::List::make();
  for (const auto& function : _hash_functions) {
    functions->append(function.toArchive());
  }
  auto map = ar::Map::make();
  map->set("type", ar::str("minhash"));
  map->set("num_tables", ar::u64(numTables()));
  map->set("hashes_per_table", ar::u64(_hashes_per_table));
  map->set("range", ar::u64(range()));
  map->set("hash_functions", functions);
  return map;
}

template <class BinaryArchive>
void MinHash::save(BinaryArchive& archive) const {
  archive(cereal::base_class<HashFunction>(this), _hashes_per_table, _num_hashes);
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(_hash_functions.size())));
  for (const auto& function : _hash_functions) {
    function.writeBinary(archive);
  }
}

template <class BinaryArchive>
void MinHash::load(BinaryArchive& archive) {
  archive(cereal::base_class<HashFunction>(this), _hashes_per_table, _num_hashes);
  uint64_t count = ar::loadCount(archive, UniversalHash::kBinaryBytes);
  _hash_functions.reserve(count);
  for (uint64_t i = 0; i < count; i++) {
    _hash_functions.push_back(UniversalHash::readBinary(archive));
  }
  checkLoaded();
}

}  // namespace kestrin::hashing

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::hashing::MinHash, "kestrin::hashing::MinHash")
