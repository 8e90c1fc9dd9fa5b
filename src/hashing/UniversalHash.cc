/*
 * Fills the lookup tables from a seed or an archive, writes them back out, and hashes strings by
 * XORing one entry per character.
 */
#include "hashing/UniversalHash.h"

#include <random>
#include <stdexcept>
#include <vector>

#include "archive/ArchiveTree.h"

namespace kestrin::hashing {

namespace {

constexpr size_t kTableEntries = UniversalHash::kNumTables * UniversalHash::kTableSize;

}  // namespace

UniversalHash::UniversalHash(uint32_t seed) : _seed(seed) {
  std::mt19937_64 generator(seed);
  // The draw order fixes the hash: filling the tables in another order would change the results
  // for a given seed.
  for (auto& table : _table) {
    for (uint64_t& entry : table) {
      entry = generator();
    }
  }
}

UniversalHash::UniversalHash(const ar::Archive& archive)
    : _seed(static_cast<uint32_t>(archive.getAs<uint64_t>("seed"))) {
  const auto& entries = archive.getAs<std::vector<uint64_t>>("table");
  // Checked first because the copy below indexes unchecked up to entry 2047.
  if (entries.size() < kTableEntries) {
    throw std::out_of_range("vector");
  }
  for (size_t t = 0; t < kNumTables; t++) {
    for (size_t b = 0; b < kTableSize; b++) {
      _table[t][b] = entries[t * kTableSize + b];
    }
  }
}

ar::ArchivePtr UniversalHash::toArchive() const {
  std::vector<uint64_t> entries;
  entries.reserve(kTableEntries);
  for (const auto& table : _table) {
    entries.insert(entries.end(), table.begin(), table.end());
  }
  auto map = ar::Map::make();
  map->set("seed", ar::u64(_seed));
  map->set("table", ar::vecU64(std::move(entries)));
  return map;
}

uint64_t UniversalHash::hashString(const std::string& text) const {
  uint64_t hash = 0;
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would otherwise give negative indexes.
    auto byte = static_cast<uint8_t>(c);
    // 'a' is 97, so it reads _table[1][97]; empty text stays 0.
    hash ^= _table[byte & 7][byte];
  }
  return hash;
}

}  // namespace kestrin::hashing
