#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/Archive.h"
#include "hashing/HashFunction.h"
#include "hashing/UniversalHash.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::hashing {

// MinHash over sets of integer ids: each table hash combines the minima of
// `hashes_per_table` tabulation hashes over the set. Order and repetition of
// the ids do not change the hashes; the values are ignored.
class MinHash final : public HashFunction {
 public:
  MinHash(uint32_t hashes_per_table, uint32_t num_tables, uint32_t range, uint32_t seed);

  // Reads the tree that toArchive writes; the owner has checked its "type".
  static std::shared_ptr<MinHash> fromArchive(const ar::Archive& archive);

  void hashSparse(const uint32_t* indices, const float* values, uint32_t length,
                  uint32_t* output) const final;

  // Always throws: sets of ids have no dense form.
  void hashDense(const float* values, uint32_t dim, uint32_t* output) const final;

  std::unique_ptr<HashFunction> copyWithNewSeed() const final;

  ar::ArchivePtr toArchive() const final;

  std::string name() const final { return "Minhash"; }

  uint32_t hashesPerTable() const { return _hashes_per_table; }

  // What drawing `count` hash functions (hashes_per_table * num_tables)
  // holds, which the constructor refuses when the machine cannot give it.
  static uint64_t functionBytes(uint32_t count);

 private:
  friend class cereal::access;

  MinHash(uint32_t hashes_per_table, uint32_t num_tables, uint32_t range,
          std::vector<UniversalHash> hash_functions);

  // Only the target of loading.
  MinHash() = default;

  // Refuses stored parameters that would make hashing divide by zero or read
  // past the functions.
  void checkLoaded() const;

  template <class BinaryArchive>
  void save(BinaryArchive& archive) const;
  template <class BinaryArchive>
  void load(BinaryArchive& archive);

  uint32_t _hashes_per_table = 0;
  uint32_t _num_hashes = 0;
  std::vector<UniversalHash> _hash_functions;
};

}  // namespace kestrin::hashing
