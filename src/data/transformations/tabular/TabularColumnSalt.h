#pragma once

#include <cstdint>
#include <string>

#include "hashing/MurmurHash.h"

namespace kestrin::data {

// The salt of a tabular column made from a column description: a hash of
// its name, so that equal cells of different columns give different tokens.
inline uint32_t tabularColumnSalt(const std::string& name) {
  constexpr uint32_t kSeed = 341;
  return hashing::MurmurHash(name.data(), static_cast<uint32_t>(name.size()), kSeed);
}

}  // namespace kestrin::data
