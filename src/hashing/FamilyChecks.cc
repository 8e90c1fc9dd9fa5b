/*
 * Input and load checks that throw, or build, errors naming the hash family, so that hashing
 * itself can index its tables without bounds checks.
 */
#include "hashing/FamilyChecks.h"

namespace kestrin::hashing {

void checkSparseIndices(const char* family, const uint32_t* indices, uint32_t length,
                        uint32_t input_dim) {
  for (uint32_t i = 0; i < length; i++) {
    if (indices[i] >= input_dim) {
      throw std::invalid_argument(
          std::string(family) + " hash function got index " + std::to_string(indices[i]) +
          ", which is not below its input_dim " + std::to_string(input_dim) + ".");
    }
  }
}

std::runtime_error corruptHashFunction(const char* family, const std::string& detail) {
  return std::runtime_error("Corrupt " + std::string(family) + " hash function: " + detail);
}

void checkLoadedBinCount(const char* family, const char* field, uint32_t bins,
                         uint32_t hashes_per_table, uint32_t num_tables) {
  // Widened before multiplying: 65536 * 65536 would wrap to 0 in 32 bits and match a stored count
  // of 0, while in 64 bits no uint32_t count equals it.
  uint64_t expected = uint64_t(hashes_per_table) * num_tables;
  if (bins != expected) {
    throw corruptHashFunction(family, std::string(field) + " is " + std::to_string(bins) +
                                          ", but hashes_per_table * num_tables is " +
                                          std::to_string(expected) + ".");
  }
}

}  // namespace kestrin::hashing
