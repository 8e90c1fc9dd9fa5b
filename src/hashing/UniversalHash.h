#pragma once

#include <cereal/types/array.hpp>

#include <array>
#include <cstdint>
#include <string>

#include "archive/Archive.h"

namespace kestrin::hashing {

// Seeded tabulation hash of 64-bit keys. The tables are drawn from the seed
// alone, so two objects built from one seed hash identically in every process;
// compressed gradients and hashed embeddings rely on this and store only the
// seed.
class UniversalHash {
 public:
  static constexpr size_t kNumTables = 8;
  static constexpr size_t kTableSize = 256;

  explicit UniversalHash(uint32_t seed);
  explicit UniversalHash(const ar::Archive& archive);

  ar::ArchivePtr toArchive() const;

  // Eight lookups, one per byte of the key, XORed together.
  uint64_t hashKey(uint64_t key) const {
    uint64_t hash = 0;
#pragma GCC unroll 8
    for (size_t i = 0; i < kNumTables; i++) {
      hash ^= _table[i][(key >> (8 * i)) & 0xFF];
    }
    return hash;
  }

  // The table is chosen by each byte's own low three bits, not its position,
  // so the hash ignores character order and pairs of equal characters cancel.
  uint64_t hashString(const std::string& text) const;

  uint32_t seed() const { return _seed; }

  // The binary layout that owners embed in theirs: the seed, then the eight
  // tables in order.
  template <class BinaryArchive>
  void writeBinary(BinaryArchive& archive) const {
    archive(_seed, _table);
  }

  template <class BinaryArchive>
  static UniversalHash readBinary(BinaryArchive& archive) {
    UniversalHash hash;
    archive(hash._seed, hash._table);
    return hash;
  }

  static constexpr uint64_t kBinaryBytes =
      sizeof(uint32_t) + kNumTables * kTableSize * sizeof(uint64_t);

 private:
  UniversalHash() = default;

  uint32_t _seed = 0;
  std::array<std::array<uint64_t, kTableSize>, kNumTables> _table{};
};

}  // namespace kestrin::hashing
