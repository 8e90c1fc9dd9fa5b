/*
 * Rebuilds the random tables of UniversalHash straight from the standard 64-bit generator and
 * compares hashes with values combined by hand from them. A hash is the exclusive or of table
 * entries picked by the bytes of the key, and the string tests follow from that. The archive tests
 * then show that a loaded object works from the stored table and seed.
 */
#include "hashing/UniversalHash.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ExpectError.h"

namespace kestrin::hashing {
namespace {

// Entry b of table t is output t * 256 + b of the 64-bit Mersenne Twister.
std::vector<uint64_t> generatorOutputs(uint32_t seed) {
  std::mt19937_64 generator(seed);
  // Eight tables of 256 entries, one table for each byte of a 64-bit key.
  std::vector<uint64_t> outputs(2048);
  for (auto& output : outputs) {
    output = generator();
  }
  return outputs;
}

TEST(UniversalHash, TablesComeFromTheSeedInOrder) {
  UniversalHash hash(123);
  std::vector<uint64_t> table = generatorOutputs(123);
  // The bytes of key 0 are all 0, so the hash combines entry 0 of each table.
  uint64_t zero = 0;
  for (size_t t = 0; t < 8; t++) {
    zero ^= table[t * 256];
  }
  EXPECT_EQ(hash.hashKey(0), zero);

  // Byte i of the key selects entry i + 1 of table i.
  uint64_t key = 0x0807060504030201;
  uint64_t expected = 0;
  for (size_t t = 0; t < 8; t++) {
    expected ^= table[t * 256 + t + 1];
  }
  EXPECT_EQ(hash.hashKey(key), expected);
  EXPECT_EQ(hash.seed(), 123u);
  EXPECT_NE(UniversalHash(124).hashKey(key), expected);
}

TEST(UniversalHash, StringHashIgnoresOrderAndCancelsPairs) {
  UniversalHash hash(9);
  // Exclusive or ignores order, and two equal characters read the same entry and cancel to 0.
  EXPECT_EQ(hash.hashString("ab"), hash.hashString("ba"));
  EXPECT_EQ(hash.hashString("aa"), 0u);
  EXPECT_EQ(hash.hashString(""), 0u);
  std::vector<uint64_t> table = generatorOutputs(9);
  // 'a' (0x61) has low bits 1, so it reads table 1; byte 0xFF reads table 7.
  EXPECT_EQ(hash.hashString("a"), table[1 * 256 + 0x61]);
  // The byte must be taken as unsigned: as a negative char it would index in front of the table.
  EXPECT_EQ(hash.hashString("\xFF"), table[7 * 256 + 0xFF]);
}

TEST(UniversalHash, ArchiveRoundTrip) {
  UniversalHash hash(77);
  auto archive = hash.toArchive();
  EXPECT_EQ(archive->getAs<uint64_t>("seed"), 77u);
  EXPECT_EQ(archive->getAs<std::vector<uint64_t>>("table"), generatorOutputs(77));

  UniversalHash loaded(*archive);
  EXPECT_EQ(loaded.seed(), 77u);
  for (uint64_t key : {0ull, 1ull, 0xDEADBEEFull, ~0ull}) {
    EXPECT_EQ(loaded.hashKey(key), hash.hashKey(key));
  }
}

TEST(UniversalHash, ArchiveKeepsLowSeedBitsAndNeedsFullTables) {
  std::vector<uint64_t> table = generatorOutputs(5);
  // A 2049th entry is accepted and has no effect on the hashes, while 2047 entries are one too few
  // and throw.
  table.push_back(99);
  auto map = ar::Map::make();
  // 2^32 + 5 keeps its low 32 bits, which are 5.
  map->set("seed", ar::u64((1ull << 32) + 5));
  map->set("table", ar::vecU64(table));
  EXPECT_EQ(UniversalHash(*map).seed(), 5u);
  EXPECT_EQ(UniversalHash(*map).hashKey(3), UniversalHash(5).hashKey(3));

  auto short_map = ar::Map::make();
  short_map->set("seed", ar::u64(5));
  short_map->set("table", ar::vecU64(std::vector<uint64_t>(2047)));
  // Braces are needed here: with parentheses the statement would declare a pointer called
  // short_map instead of building an object.
  testing::expectError<std::out_of_range>([&] { UniversalHash{*short_map}; }, "vector");
}

}  // namespace
}  // namespace kestrin::hashing
