/*
 * Checks MinHash from three sides: the hashes it gives for sets of ids, the parameters it refuses,
 * and the two saved forms, an archive tree and a binary stream. The saved forms are tested by
 * comparing hashes before and after a round trip over one shared list of inputs. The binary layout
 * is also pinned byte by byte, and the corruption tests rely on those offsets to damage one field
 * at a time and expect a refusal on loading. A small family without a tree form covers the base
 * class default.
 */
#include "hashing/MinHash.h"

#include <gtest/gtest.h>

#include "archive/Serialization.h"
#include "common/CorpusFile.h"

#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "utils/Exceptions.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::hashing {
namespace {

std::vector<uint32_t> hashesOf(const HashFunction& hash, const std::vector<uint32_t>& ids) {
  std::vector<uint32_t> output(hash.numTables());
  std::vector<float> values(ids.size(), 1);
  hash.hashSparse(ids.data(), values.data(), static_cast<uint32_t>(ids.size()), output.data());
  return output;
}

std::string polymorphicBytes(const std::shared_ptr<HashFunction>& hash) {
  return testing::binaryBytes(hash);
}

std::shared_ptr<HashFunction> fromPolymorphicBytes(const std::string& bytes) {
  return testing::pointerFromBinaryBytes<HashFunction>(bytes);
}

// Covers the empty set, the id 0 and an id above 2^31, which would turn negative if it were
// handled as a signed 32-bit number.
const std::vector<std::vector<uint32_t>> kInputs = {
    {}, {0}, {3, 5}, {1, 2, 3, 4, 5, 6, 7, 8}, {4000000000u, 17, 99999}};

// With no ids nothing lowers a minimum, so the tables of one function agree whatever the seed.
// With one hash per table the result is the largest 32-bit value reduced by the range: 4294967295
// mod 10000 = 7295. The two-hash results agree with each other as well, since 566789768 mod 10000
// = 9768.
TEST(MinHash, EmptySetHashesEveryMinimumAsTheEmptyMarker) {
  EXPECT_EQ(hashesOf(MinHash(1, 3, 10000, 7), {}), std::vector<uint32_t>(3, 7295));
  EXPECT_EQ(hashesOf(MinHash(2, 3, 10000, 7), {}), std::vector<uint32_t>(3, 9768));
  EXPECT_EQ(hashesOf(MinHash(2, 1, 1000000000, 7), {}), std::vector<uint32_t>{566789768});
}

// A minimum over the ids does not depend on their order or on repeats, so {5, 3, 5} must hash like
// {3, 5}. The small range of 37 then checks that results stay below the range, the empty set
// included.
TEST(MinHash, HashesSetsRegardlessOfOrderAndRepeats) {
  MinHash hash(3, 6, 1 << 20, 11);
  EXPECT_EQ(hashesOf(hash, {3, 5}), hashesOf(hash, {5, 3, 5}));
  EXPECT_NE(hashesOf(hash, {3, 5}), hashesOf(hash, {3, 6}));
  for (const auto& ids : kInputs) {
    for (uint32_t value : hashesOf(MinHash(2, 5, 37, 3), ids)) {
      EXPECT_LT(value, 37u);
    }
  }
}

TEST(MinHash, DescribesItself) {
  MinHash hash(2, 4, 100, 1);
  EXPECT_EQ(hash.name(), "Minhash");
  EXPECT_EQ(hash.numTables(), 4u);
  EXPECT_EQ(hash.range(), 100u);
  EXPECT_EQ(hash.toArchive()->getAs<std::string>("type"), "minhash");
  std::vector<uint32_t> output(4);
  float dense[3] = {1, 2, 3};
  testing::expectError<exceptions::NotImplemented>(
      [&] { hash.hashDense(dense, 3, output.data()); },
      "Function not yet implemented: MinHash cannot hash dense arrays.");
}

TEST(MinHash, RefusesParametersThatDivideByZero) {
  testing::expectError<std::invalid_argument>(
      [] { MinHash(0, 4, 100, 1); }, "Invalid parameter: hashes_per_table must be greater than 0.");
  testing::expectError<std::invalid_argument>([] { MinHash(2, 4, 0, 1); },
                                              "Invalid parameter: range must be greater than 0.");
  // 2^16 tables of 2^16 hashes need 2^32 functions, which wraps to 0 in 32 bits, so the product
  // has to be checked before it is used as a size.
  EXPECT_THROW(MinHash(1 << 16, 1 << 16, 100, 1), std::invalid_argument);
}

TEST(MinHash, CopyWithNewSeedDrawsFromTheProcessGenerator) {
  MinHash hash(2, 4, 1u << 31, 1);
  // The copy takes its seed from process-wide state, so resetting that state before each copy
  // makes the two copies equal. The range of 2^31 keeps a chance match with the original function
  // unlikely.
  set_seed(5);
  auto first = hash.copyWithNewSeed();
  set_seed(5);
  auto second = hash.copyWithNewSeed();
  EXPECT_EQ(first->name(), "Minhash");
  EXPECT_EQ(first->numTables(), 4u);
  EXPECT_EQ(first->range(), 1u << 31);
  EXPECT_EQ(dynamic_cast<const MinHash&>(*first).hashesPerTable(), 2u);
  EXPECT_EQ(hashesOf(*first, {1, 2, 3}), hashesOf(*second, {1, 2, 3}));
  EXPECT_NE(hashesOf(*first, {1, 2, 3}), hashesOf(hash, {1, 2, 3}));
}

TEST(MinHash, ArchiveTreeRoundTrip) {
  MinHash hash(2, 3, 1000, 21);
  auto archive = hash.toArchive();
  EXPECT_EQ(archive->getAs<uint64_t>("num_tables"), 3u);
  EXPECT_EQ(archive->getAs<uint64_t>("hashes_per_table"), 2u);
  EXPECT_EQ(archive->getAs<uint64_t>("range"), 1000u);
  EXPECT_EQ(archive->get("hash_functions")->list().size(), 6u);

  std::stringstream bytes;
  ar::serialize(archive, bytes);
  auto loaded = MinHash::fromArchive(*ar::deserialize(bytes));
  for (const auto& ids : kInputs) {
    EXPECT_EQ(hashesOf(*loaded, ids), hashesOf(hash, ids));
  }
}

TEST(MinHash, ArchiveTreeWithTooFewFunctionsIsRefused) {
  auto archive = MinHash(2, 3, 1000, 21).toArchive();
  auto map = ar::Map::make();
  // Nodes are carried over unchanged except num_tables, which goes from 3 to 4. The tree then asks
  // for 4 * 2 = 8 functions while its list still holds 6.
  for (const auto& [key, node] : archive->map()) {
    map->set(key, key == "num_tables" ? ar::u64(4) : node);
  }
  testing::expectError<std::runtime_error>(
      [&] { MinHash::fromArchive(*map); },
      "Corrupt MinHash: 4 tables of 2 hashes need 8 hash functions, found 6.");
}

TEST(MinHash, BinaryLayout) {
  constexpr uint32_t kSeed = 8;
  auto hash = std::make_shared<MinHash>(2, 3, 1000, kSeed);
  std::string bytes = testing::binaryBytes(*hash);
  // Four 32-bit fields and a 64-bit count take 24 bytes; each of the 2 * 3 functions then takes
  // 16388, of which the first 4 are its seed. The total is 98352.
  ASSERT_EQ(bytes.size(), 24 + 6 * 16388);
  uint32_t header[4];
  uint64_t count;
  std::memcpy(header, bytes.data(), 16);
  std::memcpy(&count, bytes.data() + 16, 8);
  EXPECT_EQ(std::vector<uint32_t>(header, header + 4), (std::vector<uint32_t>{3, 1000, 2, 6}));
  EXPECT_EQ(count, 6u);

  // Function i is seeded with output i of a generator started from the constructor's seed, so
  // changing the order of the draws would change the hashes.
  std::mt19937 generator(kSeed);
  for (size_t i = 0; i < 6; i++) {
    uint32_t seed;
    std::memcpy(&seed, bytes.data() + 24 + i * 16388, 4);
    EXPECT_EQ(seed, generator()) << "function " << i;
  }

  std::string polymorphic = polymorphicBytes(hash);
  EXPECT_NE(polymorphic.find("kestrin::hashing::MinHash"), std::string::npos);
  // The object's own bytes come last, after the type name, which lets CorruptBinaryIsRefused find
  // the body by counting back from the end.
  EXPECT_EQ(polymorphic.substr(polymorphic.size() - bytes.size()), bytes);
}

TEST(MinHash, BinaryRoundTripThroughTheBasePointer) {
  auto hash = std::make_shared<MinHash>(3, 2, 5000, 4);
  auto loaded = fromPolymorphicBytes(polymorphicBytes(hash));
  ASSERT_NE(dynamic_cast<MinHash*>(loaded.get()), nullptr);
  EXPECT_EQ(loaded->numTables(), 2u);
  EXPECT_EQ(loaded->range(), 5000u);
  for (const auto& ids : kInputs) {
    EXPECT_EQ(hashesOf(*loaded, ids), hashesOf(*hash, ids));
  }
}

TEST(MinHash, CorruptBinaryIsRefused) {
  auto hash = std::make_shared<MinHash>(1, 2, 100, 4);
  std::string bytes = polymorphicBytes(hash);
  // Two tables of one hash hold two functions, so the body is the last 24 + 2 * 16388 = 32800
  // bytes. Within it the table count is at offset 0, the range at 4 and the function count at 16.
  size_t body = bytes.size() - (24 + 2 * 16388);

  std::string more_tables = bytes;
  more_tables[body] = 3;
  testing::expectError<std::runtime_error>(
      [&] { fromPolymorphicBytes(more_tables); },
      "Corrupt MinHash: 3 tables of 1 hashes need 3 hash functions, found 2.");

  std::string zero_range = bytes;
  std::memset(zero_range.data() + body + 4, 0, 4);
  testing::expectError<std::runtime_error>(
      [&] { fromPolymorphicBytes(zero_range); },
      "Corrupt MinHash: hashes_per_table and range must be greater than 0.");

  std::string huge_count = bytes;
  // The count becomes 0x7F7F7F7F7F7F7F7F. Trying to allocate that much would raise std::bad_alloc
  // or std::length_error, neither of which is a std::runtime_error, so the count must be refused
  // first.
  std::memset(huge_count.data() + body + 16, 0x7F, 8);
  EXPECT_THROW(fromPolymorphicBytes(huge_count), std::runtime_error);

  EXPECT_ANY_THROW(fromPolymorphicBytes(bytes.substr(0, bytes.size() - 1)));
}

// A family that keeps the base's archive-tree form.
class TreelessHash final : public HashFunction {
 public:
  // A range of 2 makes both fixed results valid: 0 for sparse input and 1 for dense.
  TreelessHash() : HashFunction(1, 2) {}
  void hashSparse(const uint32_t*, const float*, uint32_t, uint32_t* output) const final {
    output[0] = 0;
  }
  void hashDense(const float*, uint32_t, uint32_t* output) const final { output[0] = 1; }
  std::unique_ptr<HashFunction> copyWithNewSeed() const final {
    return std::make_unique<TreelessHash>();
  }
  std::string name() const final { return "Treeless"; }
};

TEST(HashFunction, BaseArchiveTreeFormThrows) {
  testing::expectError<std::runtime_error>([] { TreelessHash().toArchive(); },
                                           "Cannot convert hash function to Archive.");
}

}  // namespace
}  // namespace kestrin::hashing

namespace kestrin::hashing {
namespace {

TEST(MinHashCorruption, ANullFunctionInTheTreeIsRefused) {
  std::istringstream stream(testing::corpusFile("hash_function", "min_hash_null_function_tree", 1));
  auto tree = ar::deserialize(stream);
  // The inner handler checks the message and rethrows, because EXPECT_THROW would otherwise see no
  // exception and fail.
  EXPECT_THROW(
      {
        try {
          MinHash::fromArchive(*tree);
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(error.what(), "List holds a null archive at element 0.");
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
}  // namespace kestrin::hashing
