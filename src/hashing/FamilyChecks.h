#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// Checks the hash families share. `family` names the family in messages.
namespace kestrin::hashing {

// Refuses, with std::invalid_argument, a sparse input holding an index at or
// above `input_dim`: the families look indices up in tables of that width.
void checkSparseIndices(const char* family, const uint32_t* indices, uint32_t length,
                        uint32_t input_dim);

// The error for a stored family that cannot be hashed with:
// "Corrupt <family> hash function: <detail>".
std::runtime_error corruptHashFunction(const char* family, const std::string& detail);

// Refuses a stored bin count (named `field`) other than hashes_per_table *
// num_tables: hashing reads that many bins per call.
void checkLoadedBinCount(const char* family, const char* field, uint32_t bins,
                         uint32_t hashes_per_table, uint32_t num_tables);

}  // namespace kestrin::hashing
