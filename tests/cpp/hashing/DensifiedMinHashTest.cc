/*
 * Exercises DensifiedMinHash from construction through hashing, copying and binary storage. An
 * input's ids are hashed into bins that keep their smallest hash, empty bins are densified, and
 * the bins of each table are combined and reduced modulo the range. Expected values come from
 * MurmurHash directly, from a second instance, or from fixed numbers. The storage tests patch
 * single 32-bit words of the serialized form to reach the checks made on loading.
 */
#include "hashing/DensifiedMinHash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "common/HashOutputs.h"
#include "common/MemoryLimit.h"
#include "hashing/MurmurHash.h"
#include "utils/Exceptions.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::hashing {
namespace {

using testing::sparseHashes;

const std::vector<std::vector<uint32_t>> kInputs = {
    {}, {0}, {3, 5}, {1, 2, 3, 4, 5, 6, 7, 8}, {4000000000u, 17, 99999}};

// Hashes the four bytes of the id, which is how the one-bin test predicts what the class computes
// for a single element.
uint32_t murmurOf(uint32_t id, uint32_t seed) { return MurmurHash(&id, 4, seed); }

// With no ids every bin densifies to 0. One hash per table passes that 0 through, while combining
// two zeros gives 2654435769: modulo 1000 that is 769, and modulo 0xFFFFFFFF it stays whole.
TEST(DensifiedMinHash, EmptyInputDensifiesEveryBinToZero) {
  EXPECT_EQ(sparseHashes(DensifiedMinHash(1, 3, 1000, 5), {}), std::vector<uint32_t>(3, 0));
  EXPECT_EQ(sparseHashes(DensifiedMinHash(2, 3, 1000, 5), {}), std::vector<uint32_t>(3, 769));
  EXPECT_EQ(sparseHashes(DensifiedMinHash(2, 1, 0xFFFFFFFF, 5), {}),
            std::vector<uint32_t>{2654435769u});
}

TEST(DensifiedMinHash, OneBinKeepsTheSmallestHash) {
  constexpr uint32_t kSeed = 77;
  DensifiedMinHash hash(1, 1, 100003, kSeed);
  EXPECT_EQ(sparseHashes(hash, {12}), std::vector<uint32_t>{murmurOf(12, kSeed) % 100003});
  // The minimum is taken over the full 32-bit hashes and reduced afterwards. Reducing first could
  // pick another id, since the smallest hash need not have the smallest remainder.
  uint32_t smallest = std::min({murmurOf(1, kSeed), murmurOf(2, kSeed), murmurOf(9, kSeed)});
  EXPECT_EQ(sparseHashes(hash, {1, 2, 9}), std::vector<uint32_t>{smallest % 100003});
}

TEST(DensifiedMinHash, HashesSetsRegardlessOfOrderRepeatsAndValues) {
  DensifiedMinHash hash(3, 6, 1 << 20, 11);
  EXPECT_EQ(sparseHashes(hash, {3, 5, 9}), sparseHashes(hash, {9, 5, 3, 5, 9}));
  // The values differ in sign and include a zero, yet the hashes must match: only the ids count.
  EXPECT_EQ(sparseHashes(hash, {3, 5, 9}, {1, 2, 3}), sparseHashes(hash, {3, 5, 9}, {-7, 0, 8}));
  EXPECT_NE(sparseHashes(hash, {3, 5, 9}), sparseHashes(hash, {3, 5, 10}));
  for (const auto& ids : kInputs) {
    for (uint32_t value : sparseHashes(DensifiedMinHash(2, 5, 37, 3), ids)) {
      EXPECT_LT(value, 37u);
    }
  }
}

TEST(DensifiedMinHash, DescribesItself) {
  DensifiedMinHash hash(2, 4, 100, 1);
  // The name is spelled with a lower-case h, unlike the class and the serialized type name.
  EXPECT_EQ(hash.name(), "DensifiedMinhash");
  EXPECT_EQ(hash.numTables(), 4u);
  EXPECT_EQ(hash.range(), 100u);
  std::vector<uint32_t> output(4);
  float dense[3] = {1, 2, 3};
  testing::expectError<exceptions::NotImplemented>(
      [&] { hash.hashDense(dense, 3, output.data()); },
      "Function not yet implemented: DensifiedMinHash cannot hash dense arrays.");
  testing::expectError<std::runtime_error>([&] { hash.toArchive(); },
                                           "Cannot convert hash function to Archive.");
}

TEST(DensifiedMinHash, RefusesParametersThatDivideByZero) {
  testing::expectError<std::invalid_argument>(
      [] { DensifiedMinHash(0, 10, 1000, 1); },
      "Invalid parameter: hashes_per_table must be greater than 0.");
  testing::expectError<std::invalid_argument>(
      [] { DensifiedMinHash(4, 0, 1000, 1); },
      "Invalid parameter: num_tables must be greater than 0.");
  testing::expectError<std::invalid_argument>([] { DensifiedMinHash(4, 10, 0, 1); },
                                              "Invalid parameter: range must be greater than 0.");
  // 2^16 * 2^16 is exactly 2^32, the first product that no longer fits in 32 bits and would wrap
  // to 0 bins.
  testing::expectError<std::invalid_argument>(
      [] { DensifiedMinHash(1 << 16, 1 << 16, 10, 1); },
      "Invalid parameter: hashes_per_table * num_tables must be less than 2^32.");
}

TEST(DensifiedMinHash, BinaryLayoutAndRoundTrip) {
  auto hash = std::make_shared<DensifiedMinHash>(3, 5, 1000, 99);
  std::string bytes = testing::binaryBytes(*hash);
  ASSERT_EQ(bytes.size(), 24u);
  uint32_t fields[6];
  std::memcpy(fields, bytes.data(), sizeof(fields));
  // The words are num_tables, range, hashes_per_table, num_bins, binsize and seed. Here num_bins
  // is 3 * 5 = 15, and binsize is 2^32 / 15 rounded down, 286331153.
  EXPECT_EQ(std::vector<uint32_t>(fields, fields + 6),
            (std::vector<uint32_t>{5, 1000, 3, 15, 286331153, 99}));

  std::string polymorphic = testing::binaryBytes(std::shared_ptr<HashFunction>(hash));
  EXPECT_NE(polymorphic.find("kestrin::hashing::DensifiedMinHash"), std::string::npos);
  // Writing through the base pointer puts the type information first and ends with the same 24
  // bytes as the plain object. The corruption tests rely on this to locate the fields from the
  // end.
  EXPECT_EQ(polymorphic.substr(polymorphic.size() - bytes.size()), bytes);
  auto loaded = testing::pointerFromBinaryBytes<HashFunction>(polymorphic);
  ASSERT_NE(dynamic_cast<DensifiedMinHash*>(loaded.get()), nullptr);
  for (const auto& ids : kInputs) {
    EXPECT_EQ(sparseHashes(*loaded, ids), sparseHashes(*hash, ids));
  }
}

TEST(DensifiedMinHash, CorruptBinaryIsRefused) {
  std::shared_ptr<HashFunction> hash = std::make_shared<DensifiedMinHash>(3, 5, 1000, 99);
  const std::string bytes = testing::binaryBytes(hash);
  const size_t body = bytes.size() - 24;
  // Returns a copy with one 32-bit field of the body replaced, so that each case starts from
  // intact bytes.
  auto withWord = [&](size_t field, uint32_t value) {
    std::string changed = bytes;
    std::memcpy(changed.data() + body + 4 * field, &value, 4);
    return changed;
  };
  const std::string zero =
      "Corrupt DensifiedMinHash hash function: num_tables, range, hashes_per_table and "
      "binsize must be greater than 0.";
  // Word 3, num_bins, is left out because it is checked against the product below, and word 5 is
  // the seed, for which the message sets no limit.
  for (size_t field : {0, 1, 2, 4}) {
    testing::expectError<std::runtime_error>(
        [&] { testing::pointerFromBinaryBytes<HashFunction>(withWord(field, 0)); }, zero);
  }
  testing::expectError<std::runtime_error>(
      [&] { testing::pointerFromBinaryBytes<HashFunction>(withWord(3, 16)); },
      "Corrupt DensifiedMinHash hash function: num_bins is 16, but hashes_per_table * "
      "num_tables is 15.");
  EXPECT_ANY_THROW(
      testing::pointerFromBinaryBytes<HashFunction>(bytes.substr(0, bytes.size() - 1)));
}

// Nothing in a file backs its bins: a stored count of 2^31 loads, and
// hashing, which holds every bin, is refused before it takes them.
TEST(DensifiedMinHash, StoredBinsTheMachineCannotGiveAreRefusedBeforeHashing) {
  if (!testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  std::shared_ptr<HashFunction> hash = std::make_shared<DensifiedMinHash>(1, 1, 1000, 99);
  std::string bytes = testing::binaryBytes(hash);
  const size_t body = bytes.size() - 24;
  // One table of 2^31 hashes: hashes_per_table and num_bins.
  const uint32_t bins = 1u << 31;
  // Both words must change together: with num_tables still 1, a new hashes_per_table alone would
  // fail the product check on loading.
  std::memcpy(bytes.data() + body + 4 * 2, &bins, 4);
  std::memcpy(bytes.data() + body + 4 * 3, &bins, 4);
  auto loaded = testing::pointerFromBinaryBytes<HashFunction>(bytes);
  const uint32_t id = 3;
  uint32_t output = 0;
  // Loading has already happened outside the limit, so the refusal comes from hashing. 2^31 bins
  // of 4 bytes are 8 GiB against a limit of 64 MiB.
  EXPECT_TRUE(testing::refusedWithinMemory(
      64 << 20, [&] { loaded->hashSparse(&id, nullptr, 1, &output); },
      "Invalid parameter: hashes_per_table * num_tables asks for "));
}

TEST(DensifiedMinHash, CopyWithNewSeed) {
  DensifiedMinHash hash(2, 4, 1u << 31, 1);
  // The copy draws its seed from the global generator, so resetting that before each call makes
  // both copies equal.
  set_seed(5);
  auto first = hash.copyWithNewSeed();
  set_seed(5);
  auto second = hash.copyWithNewSeed();
  EXPECT_EQ(first->name(), "DensifiedMinhash");
  EXPECT_EQ(first->range(), 1u << 31);
  EXPECT_EQ(dynamic_cast<const DensifiedMinHash&>(*first).hashesPerTable(), 2u);
  EXPECT_EQ(sparseHashes(*first, {1, 2, 3}), sparseHashes(*second, {1, 2, 3}));
  // Four tables with a range of 2^31 make it very unlikely that different seeds agree by chance.
  EXPECT_NE(sparseHashes(*first, {1, 2, 3}), sparseHashes(hash, {1, 2, 3}));
}

}  // namespace
}  // namespace kestrin::hashing
