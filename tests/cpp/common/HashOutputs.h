/*
 * Runs a hash function over inputs held in vectors and returns one hash per table by value, so
 * that tests can compare whole results.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "hashing/HashFunction.h"

namespace kestrin::testing {

// The table hashes of a sparse input; values default to 1 for every index.
inline std::vector<uint32_t> sparseHashes(const hashing::HashFunction& hash,
                                          const std::vector<uint32_t>& indices,
                                          std::vector<float> values = {}) {
  // Pads only the missing values: two indices with values {0.5} are hashed with {0.5, 1}.
  values.resize(indices.size(), 1);
  // Sized beforehand because the hash function writes through a raw pointer.
  std::vector<uint32_t> output(hash.numTables());
  hash.hashSparse(indices.data(), values.data(), static_cast<uint32_t>(indices.size()),
                  output.data());
  return output;
}

inline std::vector<uint32_t> denseHashes(const hashing::HashFunction& hash,
                                         const std::vector<float>& values) {
  std::vector<uint32_t> output(hash.numTables());
  hash.hashDense(values.data(), static_cast<uint32_t>(values.size()), output.data());
  return output;
}

}  // namespace kestrin::testing
