/*
 * Checks how sampling configurations are tuned, turned into neuron indexes, sized and stored.
 * Autotuning maps a layer's dimension and sparsity to hash table settings, which the tests compare
 * as flat field lists. The index tests reset the global seed before each draw they want to repeat,
 * since construction takes its randomness from there. The binary tests fix the exact bytes at the
 * end of each form and then load them back through the base pointer.
 */
#include "archive/BinaryArchives.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "engine/sampling/DWTASamplingConfig.h"
#include "engine/sampling/FastSRPSamplingConfig.h"
#include "engine/sampling/LshIndex.h"
#include "engine/sampling/RandomSampler.h"
#include "engine/sampling/RandomSamplingConfig.h"
#include "hashing/DWTAHashFunction.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::vorn {
namespace {

// num_tables, hashes_per_table, range_pow, binsize, reservoir_size and
// permutations (0 when absent).
using Fields = std::vector<uint32_t>;

// Flattening lets one comparison cover each setting and print them all on a mismatch. An absent
// permutations value and a stored 0 both come out as 0, so absence needs a check of its own.
Fields fieldsOf(const DWTASamplingConfig& config) {
  return {config.numTables(), config.hashesPerTable(), config.rangePow(),
          config.binsize(),   config.reservoirSize(),  config.permutations().value_or(0)};
}

TEST(DWTASamplingConfig, AutotuneRules) {
  struct Case {
    uint32_t dim;
    float sparsity;
    Fields default_rule;
    Fields experimental_rule;
  };
  // In the default rows range_pow is 3 times the hashes per table, as each of the 8 bin positions
  // takes 3 bits. The reservoir is 4 times the whole neurons per bucket, and at least 4: 5000 /
  // 2^9 is 9.77, so 9 * 4 = 36. In the experimental rows a single hash spans the whole range, so
  // binsize is 2^range_pow, as in 2^12 = 4096.
  const std::vector<Case> cases = {
      {100000, 0.01F, {328, 5, 15, 8, 12, 0}, {47, 1, 12, 4096, 84, 2}},
      {10000, 0.05F, {205, 4, 12, 8, 8, 0}, {41, 1, 9, 512, 48, 2}},
      {2000, 0.1F, {51, 3, 9, 8, 12, 0}, {50, 1, 8, 256, 16, 2}},
      {100, 0.5F, {256, 3, 9, 8, 4, 0}, {50, 1, 6, 64, 4, 2}},
      // A layer narrower than one table's buckets still keeps 4 per bucket.
      {1000, 0.01F, {328, 5, 15, 8, 4, 0}, {5, 1, 8, 256, 8, 2}},
      // However small the sparsity, keys stop at 8 codes.
      {100000, 1e-6F, {17, 8, 24, 8, 4, 0}, {0, 1, 12, 4096, 84, 2}},
      // 2 ln(5000) 5000 / 10000 = 8.5 neurons per group.
      {5000, 0.1F, {51, 3, 9, 8, 36, 0}, {62, 1, 9, 512, 32, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fieldsOf(*DWTASamplingConfig::autotune(c.dim, c.sparsity, false)), c.default_rule)
        << c.dim << " " << c.sparsity;
    EXPECT_EQ(fieldsOf(*DWTASamplingConfig::autotune(c.dim, c.sparsity, true)), c.experimental_rule)
        << c.dim << " " << c.sparsity;
  }
  // The field list cannot tell absent from 0, so this looks at the optional itself.
  EXPECT_FALSE(DWTASamplingConfig::autotune(100000, 0.01F, false)->permutations().has_value());
}

TEST(DWTASamplingConfig, DenseLayersNeedNoConfig) {
  // Null means that the layer is dense and needs no sampling, so callers must test the result
  // before using it. The cut is at exactly 1.0: 0.9999 still gets a configuration.
  EXPECT_EQ(DWTASamplingConfig::autotune(1000, 1.0F, false), nullptr);
  EXPECT_EQ(DWTASamplingConfig::autotune(1000, 1.0F, true), nullptr);
  EXPECT_NE(DWTASamplingConfig::autotune(1000, 0.9999F, false), nullptr);
  // The rules themselves do not test the sparsity: 7/3 rounds to 2 codes.
  EXPECT_EQ(fieldsOf(*DWTASamplingConfig::defaultAutotune(1000, 1.0F)),
            (Fields{64, 2, 6, 8, 60, 0}));
  EXPECT_NE(DWTASamplingConfig::experimentalAutotune(1000, 1.0F), nullptr);
}

// Both rules refuse a sparsity whose count of tables has no 32-bit value,
// before converting it.
TEST(DWTASamplingConfig, AutotuneRefusesSparsitiesWithoutATableCount) {
  struct Case {
    float sparsity;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {-0.5F, " must be a number above 0."},
      {std::nanf(""), " must be a number above 0."},
      {1e30F, " asks for 2^32 or more hash tables."},
  };
  for (const Case& c : cases) {
    // The expected text goes through std::to_string, which prints six decimals, so -0.5 has to
    // appear as -0.500000 in the message.
    const std::string message =
        "Invalid parameter: sparsity " + std::to_string(c.sparsity) + c.refusal;
    for (bool experimental : {false, true}) {
      kestrin::testing::expectError<std::invalid_argument>(
          [&] { DWTASamplingConfig::autotune(100, c.sparsity, experimental); }, message);
    }
  }
}

TEST(DWTASamplingConfig, AutotunedHashTableBytes) {
  // 328 tables of 2^15 buckets, with reservoirs of 12 and of 120 slots.
  const uint64_t counters = uint64_t{328} * 32768 * 4;
  // 328 * 32768 buckets of 120 four-byte slots are 5158993920 bytes. That is past 2^32, so the
  // products have to be formed in 64 bits.
  for (const auto& [dim, slots] : std::vector<std::pair<uint32_t, uint64_t>>{
           {100000, uint64_t{328} * 32768 * 12 * 4}, {1000000, uint64_t{5158993920}}}) {
    // The published estimate leaves the counters out; the memory count
    // holds them too.
    EXPECT_EQ(autotunedHashTableEstimate(dim, 0.01F), slots) << dim;
    // One four-byte counter per bucket adds 328 * 32768 * 4 = 42991616 bytes, the same for both
    // dimensions because the bucket count does not change.
    EXPECT_EQ(autotunedHashTableBytes(dim, 0.01F), slots + counters) << dim;
  }
}

TEST(SamplingConfig, DWTABuildsAnEmptyLshIndexSeedingTheHashesFirst) {
  DWTASamplingConfig config(6, 2, 6, 8, 5, std::nullopt);
  // Seeding, drawing once and seeding again reveals the first seed that makeNeuronIndex will draw.
  // If the index drew anything before creating its hash function, for instance to shuffle its
  // neurons, the hashes below would differ.
  set_seed(3);
  uint32_t hash_seed = global_random::nextSeed();
  set_seed(3);
  auto index = std::dynamic_pointer_cast<LshIndex>(config.makeNeuronIndex(40, 12));
  ASSERT_NE(index, nullptr);

  const auto& hash_fn = dynamic_cast<const hashing::DWTAHashFunction&>(*index->hashFn());
  hashing::DWTAHashFunction expected(12, 2, 6, 6, 8, std::nullopt, hash_seed);
  std::vector<float> input = {1, -2, 3, 0.5, 7, -1, 2, 2, 0, 4, -3, 1};
  std::vector<uint32_t> hashes(6);
  std::vector<uint32_t> expected_hashes(6);
  // Equal hashes of one input stand in for comparing the two functions' internal state.
  hash_fn.hashDense(input.data(), 12, hashes.data());
  expected.hashDense(input.data(), 12, expected_hashes.data());
  EXPECT_EQ(hashes, expected_hashes);

  EXPECT_EQ(index->hashTable()->numTables(), 6U);
  // A range_pow of 6 gives 2^6 = 64 buckets per table.
  EXPECT_EQ(index->hashTable()->range(), 64U);
  EXPECT_EQ(index->hashTable()->reservoirSize(), 5U);
  // Nothing has been inserted yet, although the index already lists all 40 neurons of the layer.
  EXPECT_EQ(index->hashTable()->maxElement(), 0U);
  EXPECT_EQ(index->randNeurons().size(), 40U);
}

TEST(SamplingConfig, FastSRPAndRandomIndexes) {
  auto srp =
      std::dynamic_pointer_cast<LshIndex>(FastSRPSamplingConfig(4, 5, 7).makeNeuronIndex(30, 16));
  ASSERT_NE(srp, nullptr);
  EXPECT_EQ(srp->hashFn()->name(), "FastSRP");
  // 5 hashes per table give 2^5 = 32 values. The hash function and the table must agree on this
  // range, or hashes would not match the buckets.
  EXPECT_EQ(srp->hashFn()->range(), 32U);
  EXPECT_EQ(srp->hashTable()->range(), 32U);
  EXPECT_EQ(srp->hashTable()->numTables(), 4U);
  EXPECT_EQ(srp->hashTable()->reservoirSize(), 7U);

  // The input dimension plays no part in a random sampler.
  RandomSamplingConfig random;
  // Each construction draws from the global generator, so both need the same seed for their lists
  // to be comparable.
  set_seed(5);
  auto first = std::dynamic_pointer_cast<RandomSampler>(random.makeNeuronIndex(25, 3));
  set_seed(5);
  auto second = std::dynamic_pointer_cast<RandomSampler>(random.makeNeuronIndex(25, 9000));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->randNeurons(), second->randNeurons());
  EXPECT_EQ(first->randNeurons().size(), 25U);
}

TEST(SamplingConfig, IndexCountsNameTheCallerPastTheBound) {
  // Tables past 2^40 bytes, the last of 2^63 buckets a table, are refused
  // under the size the caller passes, not the table's own.
  const std::vector<std::pair<std::string, SamplingConfigPtr>> configs = {
      {"DWTA", std::make_shared<DWTASamplingConfig>(1000, 2, 30, 8, 10, std::nullopt)},
      {"FastSRP", std::make_shared<FastSRPSamplingConfig>(100000, 30, 4)},
      {"DWTA of range_pow 64", std::make_shared<DWTASamplingConfig>(2, 2, 64, 8, 1, std::nullopt)},
  };
  // The DWTA case has 1000 * 2^30 buckets of 10 slots, more than 2^43 four-byte values. With a
  // range_pow of 64 the bucket count alone nearly fills 64 bits, so the bound has to hold without
  // the product wrapping round.
  for (const auto& [kind, config] : configs) {
    SCOPED_TRACE(kind);
    kestrin::testing::expectError<std::invalid_argument>(
        [&config] { config->indexBytes(1000, 100, "n_classes"); },
        "Invalid parameter: n_classes asks for more than 2^40 bytes.");
  }
}

// Copies the values in the host's byte order, which is little-endian on the machines this
// expectation fits; there 9 becomes the bytes 9, 0, 0, 0.
std::string littleEndian(const std::vector<uint32_t>& values) {
  std::string bytes(values.size() * 4, '\0');
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

TEST(SamplingConfig, BinaryForms) {
  using testing::binaryBytes;
  SamplingConfigPtr with_permutations = std::make_shared<DWTASamplingConfig>(9, 3, 9, 8, 4, 2);
  SamplingConfigPtr without = std::make_shared<DWTASamplingConfig>(9, 3, 9, 8, 4, std::nullopt);

  // The optional ends the body: 0 and the value when present, 1 alone when
  // absent.
  std::string present = binaryBytes(with_permutations);
  std::string absent = binaryBytes(without);
  EXPECT_NE(present.find("kestrin::vorn::DWTASamplingConfig"), std::string::npos);
  // The flag is appended as a char because a string literal holding just a zero byte would append
  // nothing. The body is five values, the flag and the permutations: 20 + 1 + 4 bytes.
  EXPECT_TRUE(present.ends_with(littleEndian({9, 3, 9, 8, 4}) + '\0' + littleEndian({2})));
  EXPECT_TRUE(absent.ends_with(littleEndian({9, 3, 9, 8, 4}) + '\1'));

  auto loaded = testing::pointerFromBinaryBytes<SamplingConfig>(absent);
  auto dwta = std::dynamic_pointer_cast<DWTASamplingConfig>(loaded);
  ASSERT_NE(dwta, nullptr);
  EXPECT_EQ(fieldsOf(*dwta), (Fields{9, 3, 9, 8, 4, 0}));
  // Writing the loaded object again must give identical bytes, which would also expose a field
  // that fieldsOf leaves out.
  EXPECT_EQ(binaryBytes(loaded), absent);

  auto portable =
      testing::roundTrip<ar::PortableBinaryOutputArchive, ar::PortableBinaryInputArchive>(
          with_permutations);
  // A cast to a reference throws if the loaded object has another type, so no null check is
  // needed.
  EXPECT_EQ(fieldsOf(dynamic_cast<const DWTASamplingConfig&>(*portable)),
            (Fields{9, 3, 9, 8, 4, 2}));

  SamplingConfigPtr srp = std::make_shared<FastSRPSamplingConfig>(4, 5, 7);
  std::string srp_bytes = binaryBytes(srp);
  EXPECT_NE(srp_bytes.find("kestrin::vorn::FastSRPSamplingConfig"), std::string::npos);
  // Three values and no optional, so the body ends after 12 bytes.
  EXPECT_TRUE(srp_bytes.ends_with(littleEndian({4, 5, 7})));
  auto srp_loaded = std::dynamic_pointer_cast<FastSRPSamplingConfig>(
      testing::pointerFromBinaryBytes<SamplingConfig>(srp_bytes));
  ASSERT_NE(srp_loaded, nullptr);
  EXPECT_EQ(srp_loaded->numTables(), 4U);
  EXPECT_EQ(srp_loaded->hashesPerTable(), 5U);
  EXPECT_EQ(srp_loaded->reservoirSize(), 7U);

  SamplingConfigPtr random = std::make_shared<RandomSamplingConfig>();
  // This configuration has no settings to compare; getting the right type back is the whole check.
  EXPECT_NE(std::dynamic_pointer_cast<RandomSamplingConfig>(
                testing::pointerFromBinaryBytes<SamplingConfig>(binaryBytes(random))),
            nullptr);
}

}  // namespace
}  // namespace kestrin::vorn
