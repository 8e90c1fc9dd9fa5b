/*
 * Pins MurmurHash to fixed results for keys of various lengths and seeds, then checks that a hash
 * depends on the key's bytes and not on their address or the type they are stored as.
 */
#include "hashing/MurmurHash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kestrin::hashing {
namespace {

uint32_t hashOf(const std::string& key, uint32_t seed) {
  return MurmurHash(key.data(), static_cast<uint32_t>(key.size()), seed);
}

TEST(MurmurHash, KnownValues) {
  struct Case {
    std::string key;
    uint32_t seed;
    uint32_t expected;
  };
  // The key of four zero bytes is built by length, since a literal would end at its first zero and
  // give the empty key.
  for (const auto& [key, seed, expected] : std::vector<Case>{
           {"", 0, 0},
           {"", 1, 0x514E28B7},
           {"", 0xFFFFFFFF, 0x81F16F39},
           {std::string(4, '\0'), 0, 0x2362F9DE},
           {"a", 0x9747B28C, 0x7FA09EA6},
           {"aa", 0x9747B28C, 0x5D211726},
           {"aaa", 0x9747B28C, 0x283E0130},
           {"aaaa", 0x9747B28C, 0x5A97808A},
           {"abc", 0x9747B28C, 0xC84A62DD},
           {"abcd", 0x9747B28C, 0xF0478627},
           {"Hello, world!", 0x9747B28C, 0x24884CBA},
           {"The quick brown fox jumps over the lazy dog", 0x9747B28C, 0x2FA826CD},
           {"abc", 341, 1785537326},
       }) {
    EXPECT_EQ(hashOf(key, seed), expected) << "'" << key << "' seed " << seed;
  }
}

TEST(MurmurHash, ReadsKeysAtAnyAlignment) {
  const std::string key = "unaligned keys hash like aligned ones";
  // Three spare bytes leave room for the key at the largest offset, 3.
  std::vector<char> buffer(key.size() + 3);
  for (size_t offset = 0; offset < 4; offset++) {
    std::memcpy(buffer.data() + offset, key.data(), key.size());
    EXPECT_EQ(MurmurHash(buffer.data() + offset, key.size(), 7), hashOf(key, 7));
  }
}

TEST(MurmurHash, IdsHashAsTheirLittleEndianBytes) {
  // In little-endian memory this number is the bytes 61 62 63 64, which spell "abcd"; a big-endian
  // machine would store "dcba".
  uint32_t id = 0x64636261;
  EXPECT_EQ(MurmurHash(&id, sizeof(id), 0x9747B28C), hashOf("abcd", 0x9747B28C));
}

}  // namespace
}  // namespace kestrin::hashing
