/*
 * Exercises FastSRP, which turns the signs of sums over randomly permuted and signed input values
 * into bits, and packs hashes_per_table bits into each table's hash. Dense and sparse inputs are
 * run through the same instances, and copies and reloaded objects are compared by their hashes and
 * by their serialized bytes. The layout tests read the header words and the three tables at fixed
 * offsets, and the corruption test overwrites those same words. Most cases share one small
 * function with input_dim 20, which the input helpers are matched to.
 */
#include "hashing/FastSRP.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "common/HashOutputs.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::hashing {
namespace {

using testing::denseHashes;
using testing::sparseHashes;

// Builds a repeatable input with values of both signs; another phase shifts the sine and so
// changes the sign pattern without any random draws.
std::vector<float> denseInput(uint32_t dim, float phase = 0) {
  std::vector<float> values(dim);
  for (uint32_t j = 0; j < dim; j++) {
    values[j] = std::sin(float(j) * 1.3f + phase);
  }
  return values;
}

// Compares two functions on three dense inputs and on sparse inputs made from three of their
// entries. Both must have input_dim 20, since dense inputs of another length are refused.
void expectSameHashes(const HashFunction& actual, const HashFunction& expected) {
  for (float phase : {0.0f, 0.5f, 2.0f}) {
    auto dense = denseInput(20, phase);
    EXPECT_EQ(denseHashes(actual, dense), denseHashes(expected, dense));
    EXPECT_EQ(sparseHashes(actual, {1, 7, 19}, {dense[1], dense[7], dense[19]}),
              sparseHashes(expected, {1, 7, 19}, {dense[1], dense[7], dense[19]}));
  }
}

// The fixed seed makes separate calls give equal functions, so one can stand in for another when
// sizes are compared. The settings give 4 * 3 = 12 bits in all and a range of 2^4 = 16.
std::shared_ptr<FastSRP> makeHash() { return std::make_shared<FastSRP>(20, 4, 3, 0xFFFFFFFF, 42); }

// The range is the minimum of 2^hashes_per_table and the requested range: 2 bits give 4, or 3 if 3
// is requested. 30 bits is the largest setting accepted.
TEST(FastSRP, RangeIsTheSmallerOfTheBitsAndTheRequest) {
  EXPECT_EQ(FastSRP(16, 2, 1, 0xFFFFFFFF, 1).range(), 4u);
  EXPECT_EQ(FastSRP(100, 8, 10, 0xFFFFFFFF, 1).range(), 256u);
  EXPECT_EQ(FastSRP(16, 2, 1, 3, 1).range(), 3u);
  EXPECT_EQ(FastSRP(16, 30, 1, 0xFFFFFFFF, 1).range(), 1u << 30);
}

TEST(FastSRP, HashesAreReducedModuloTheRange) {
  // The range does not take part in the draws, so both share their tables.
  FastSRP full(16, 2, 4, 0xFFFFFFFF, 7);
  FastSRP three(16, 2, 4, 3, 7);
  bool saw_three = false;
  for (float phase = 0; phase < 6; phase += 0.25f) {
    auto values = denseInput(16, phase);
    auto hashes = denseHashes(full, values);
    auto reduced = denseHashes(three, values);
    for (size_t t = 0; t < hashes.size(); t++) {
      EXPECT_LT(hashes[t], 4u);
      EXPECT_EQ(reduced[t], hashes[t] % 3);
      // With 2 bits, 3 is the only hash that the modulus changes (3 % 3 = 0). Unless it turns up,
      // the comparison above would also pass without any reduction.
      saw_three |= hashes[t] == 3;
    }
  }
  EXPECT_TRUE(saw_three);
}

TEST(FastSRP, InputsWithoutSignsHashToZero) {
  auto hash = makeHash();
  // A bit is set by a positive sum, so sums of zero, including negative zero and the sum over no
  // entries, leave it at 0.
  EXPECT_EQ(sparseHashes(*hash, {}), std::vector<uint32_t>(3, 0));
  EXPECT_EQ(sparseHashes(*hash, {0, 5, 19}, {0, 0, 0}), std::vector<uint32_t>(3, 0));
  EXPECT_EQ(denseHashes(*hash, std::vector<float>(20, 0)), std::vector<uint32_t>(3, 0));
  EXPECT_EQ(denseHashes(*hash, std::vector<float>(20, -0.0f)), std::vector<uint32_t>(3, 0));
  // A NaN sum sets its bit, so every table of a NaN input is all ones.
  EXPECT_EQ(denseHashes(*hash, std::vector<float>(20, std::nanf(""))),
            std::vector<uint32_t>(3, 15));
}

TEST(FastSRP, RefusesSettingsItCannotHash) {
  struct Case {
    uint32_t input_dim, hashes_per_table, num_tables, range;
    std::string message;
  };
  // Cases with several bad settings fix the order of the checks: hashes_per_table first, then
  // input_dim, then range. In the last case 2^30 hashes pass the product check, but in runs of 8
  // slots they need 8 permutations of 2^30 inputs, or 2^33 slots.
  for (const auto& c : std::vector<Case>{
           {16, 31, 1, 0xFFFFFFFF, "For now, we require <31 SRP per hash"},
           {0, 31, 1, 0xFFFFFFFF, "For now, we require <31 SRP per hash"},
           {0, 2, 1, 10, "Invalid parameter: input_dim must be greater than 0."},
           {0, 0, 0, 10, "Invalid parameter: input_dim must be greater than 0."},
           {16, 2, 1, 0, "Invalid parameter: range must be greater than 0."},
           {16, 0, 0, 0, "Invalid parameter: range must be greater than 0."},
           {16, 30, 1 << 28, 10,
            "Invalid parameter: hashes_per_table * num_tables must be less than 2^32."},
           {1 << 30, 1, 1 << 30, 10,
            "Invalid parameter: input_dim * permutations must be less than 2^32."},
       }) {
    testing::expectError<std::invalid_argument>(
        [&] { FastSRP(c.input_dim, c.hashes_per_table, c.num_tables, c.range, 1); }, c.message);
  }
}

// No bits per table give one table hash of range 1, always 0; no tables give
// no hashes. Both have no bins, so log2 of their bin count is taken as 0.
TEST(FastSRP, NoBitsOrNoTablesStillHash) {
  struct Case {
    uint32_t hashes_per_table, num_tables, range, expected_range;
  };
  // Zero bits give the range 2^0 = 1 whatever is requested, while four bits without tables still
  // report 16.
  for (const auto& c : std::vector<Case>{
           {0, 3, 0xFFFFFFFF, 1},
           {0, 3, 7, 1},
           {4, 0, 0xFFFFFFFF, 16},
           {0, 0, 5, 1},
       }) {
    SCOPED_TRACE(::testing::Message() << c.hashes_per_table << " x " << c.num_tables);
    auto hash = std::make_shared<FastSRP>(20, c.hashes_per_table, c.num_tables, c.range, 9);
    EXPECT_EQ(hash->range(), c.expected_range);
    EXPECT_EQ(hash->numTables(), c.num_tables);
    const std::vector<uint32_t> zeros(c.num_tables, 0);
    auto dense = denseInput(20);
    EXPECT_EQ(denseHashes(*hash, dense), zeros);
    EXPECT_EQ(sparseHashes(*hash, {1, 7, 19}, {dense[1], dense[7], dense[19]}), zeros);
    EXPECT_EQ(sparseHashes(*hash, {}), zeros);

    // The header: num_hashes, log_num_hashes and permutations are all 0, and
    // the three tables empty.
    std::string bytes = testing::binaryBytes(*hash);
    // 36 bytes are nine 32-bit header words, and each of the three empty tables still stores an
    // 8-byte length.
    ASSERT_EQ(bytes.size(), 36u + 3 * 8);
    uint32_t header[9];
    std::memcpy(header, bytes.data(), sizeof(header));
    // The header order is num_tables, range, hashes_per_table, num_hashes, log_num_hashes,
    // input_dim, binsize and permutations. The ninth word is read but not compared.
    EXPECT_EQ(std::vector<uint32_t>(header, header + 8),
              (std::vector<uint32_t>{c.num_tables, c.expected_range, c.hashes_per_table, 0, 0, 20,
                                     8, 0}));

    auto loaded = testing::pointerFromBinaryBytes<HashFunction>(
        testing::binaryBytes(std::shared_ptr<HashFunction>(hash)));
    EXPECT_EQ(loaded->range(), c.expected_range);
    EXPECT_EQ(loaded->numTables(), c.num_tables);
    EXPECT_EQ(denseHashes(*loaded, dense), zeros);
    EXPECT_EQ(testing::binaryBytes(dynamic_cast<const FastSRP&>(*loaded)), bytes);
    EXPECT_EQ(dynamic_cast<const FastSRP&>(*hash->copyWithNewSeed()).range(), c.expected_range);
  }
  // A single bin has log2 0 as well.
  std::string single = testing::binaryBytes(FastSRP(20, 1, 1, 0xFFFFFFFF, 9));
  uint32_t log_num_hashes;
  // log_num_hashes is the fifth header word, hence byte offset 4 * 4 = 16.
  std::memcpy(&log_num_hashes, single.data() + 16, 4);
  EXPECT_EQ(log_num_hashes, 0u);
}

TEST(FastSRP, RefusesInputOfAnotherDimension) {
  auto hash = makeHash();
  // Valid indices run from 0 to 19, so 20 is the first one refused.
  testing::expectError<std::invalid_argument>(
      [&] { sparseHashes(*hash, {20}); },
      "FastSRP hash function got index 20, which is not below its input_dim 20.");
  // A dense input must match input_dim exactly, so one value too few and one too many are both
  // refused.
  for (uint32_t dim : {19u, 21u}) {
    testing::expectError<std::invalid_argument>([&] { denseHashes(*hash, denseInput(dim)); },
                                                "FastSRP hash function got a dense input of " +
                                                    std::to_string(dim) +
                                                    " values, but its input_dim is 20.");
  }
}

TEST(FastSRP, BinaryLayout) {
  auto hash = std::make_shared<FastSRP>(100, 4, 10, 0xFFFFFFFF, 3);
  std::string bytes = testing::binaryBytes(*hash);
  // 10 tables of 4 bits need 40 bins of 8 slots, 320 in all. Whole permutations of 100 inputs are
  // used, so 3.2 rounds up to 4 permutations and 400 slots.
  constexpr size_t kTotal = 400;
  // After the header come bin_map and positions with 4 bytes per slot, then rand_signs with 1 byte
  // per slot, each behind an 8-byte length.
  ASSERT_EQ(bytes.size(), 36 + (8 + 4 * kTotal) * 2 + 8 + kTotal);
  uint32_t header[9];
  std::memcpy(header, bytes.data(), sizeof(header));
  // log_num_hashes is rounded down: 40 lies between 2^5 and 2^6, so it is 5.
  EXPECT_EQ(std::vector<uint32_t>(header, header + 8),
            (std::vector<uint32_t>{10, 16, 4, 40, 5, 100, 8, 4}));

  std::vector<uint32_t> bins(kTotal), positions(kTotal);
  // The offsets skip the header and each length in turn: 36 + 8 = 44 for the bins, 8 more and the
  // bins' bytes for the positions, and another 8 and the positions' bytes for the signs.
  std::memcpy(bins.data(), bytes.data() + 44, 4 * kTotal);
  std::memcpy(positions.data(), bytes.data() + 52 + 4 * kTotal, 4 * kTotal);
  const char* signs = bytes.data() + 60 + 8 * kTotal;
  // 400 slots in runs of 8 over the concatenated permutations: bins 0 to
  // 49, each with every position once; bins from 40 on are never read.
  std::map<uint32_t, uint32_t> position_bits;
  for (size_t x = 0; x < kTotal; x++) {
    ASSERT_LT(bins[x], 50u);
    ASSERT_LT(positions[x], 8u);
    // Collects the positions seen in each bin as a bit mask; the assertion above keeps the shift
    // below 8.
    position_bits[bins[x]] |= 1u << positions[x];
    EXPECT_TRUE(signs[x] == 1 || signs[x] == -1);
  }
  EXPECT_EQ(position_bits.size(), 50u);
  for (const auto& [bin, bits] : position_bits) {
    // 400 slots over 50 bins leave 8 per bin on average, so with all 8 bits set in every bin no
    // position can occur twice.
    EXPECT_EQ(bits, 0xFFu) << bin;
  }

  std::string polymorphic = testing::binaryBytes(std::shared_ptr<HashFunction>(hash));
  EXPECT_NE(polymorphic.find("kestrin::hashing::FastSRP"), std::string::npos);
  EXPECT_EQ(polymorphic.substr(polymorphic.size() - bytes.size()), bytes);
}

TEST(FastSRP, PolymorphicRoundTripsThroughBothArchiveKinds) {
  std::shared_ptr<HashFunction> hash = makeHash();
  auto plain = testing::pointerFromBinaryBytes<HashFunction>(testing::binaryBytes(hash));
  auto portable =
      testing::roundTrip<ar::PortableBinaryOutputArchive, ar::PortableBinaryInputArchive>(hash);
  for (const auto& loaded : {plain, portable}) {
    ASSERT_NE(dynamic_cast<FastSRP*>(loaded.get()), nullptr);
    EXPECT_EQ(loaded->name(), "FastSRP");
    EXPECT_EQ(loaded->range(), 16u);
    // Equal bytes also cover stored state that the few sample inputs below might not reveal.
    EXPECT_EQ(testing::binaryBytes(loaded), testing::binaryBytes(hash));
    expectSameHashes(*loaded, *hash);
  }
}

TEST(FastSRP, CorruptBinaryIsRefused) {
  std::shared_ptr<HashFunction> hash = makeHash();
  const std::string bytes = testing::binaryBytes(hash);
  // The polymorphic form ends with the plain object's bytes, so the difference in length is where
  // the header starts.
  const size_t body = bytes.size() - testing::binaryBytes(*makeHash()).size();
  auto withWord = [&](size_t field, uint32_t value) {
    std::string changed = bytes;
    std::memcpy(changed.data() + body + 4 * field, &value, 4);
    return changed;
  };
  struct Case {
    size_t field;
    uint32_t value;
    std::string message;
  };
  // The intact header holds 3 tables, range 16, 4 bits, 12 hashes, input_dim 20 and 5
  // permutations. Setting hashes_per_table to 40 would also break the product, so that case shows
  // the limit of 30 is checked first. With 4 permutations, 20 * 4 = 80 entries no longer match the
  // 100 stored.
  for (const auto& c : std::vector<Case>{
           {1, 0, "Corrupt FastSRP hash function: range must be greater than 0."},
           {2, 40, "Corrupt FastSRP hash function: hashes_per_table must be at most 30, found 40."},
           {5, 0, "Corrupt FastSRP hash function: input_dim must be greater than 0."},
           {2, 0,
            "Corrupt FastSRP hash function: num_hashes is 12, but hashes_per_table * "
            "num_tables is 0."},
           {3, 13,
            "Corrupt FastSRP hash function: num_hashes is 13, but hashes_per_table * "
            "num_tables is 12."},
           {7, 4,
            "Corrupt FastSRP hash function: bin_map, positions and rand_signs must hold "
            "input_dim * permutations = 80 entries, found 100, 100 and 100."},
       }) {
    testing::expectError<std::runtime_error>(
        [&] { testing::pointerFromBinaryBytes<HashFunction>(withWord(c.field, c.value)); },
        c.message);
  }
  EXPECT_ANY_THROW(
      testing::pointerFromBinaryBytes<HashFunction>(bytes.substr(0, bytes.size() - 1)));
}

TEST(FastSRP, HasNoArchiveTree) {
  testing::expectError<std::runtime_error>([] { makeHash()->toArchive(); },
                                           "Cannot convert hash function to Archive.");
}

TEST(FastSRP, CopyWithNewSeed) {
  // The requested range of 10 is below the 16 that 4 bits allow, so the copy must carry over the
  // reduced range and not work it out from the bits alone.
  FastSRP hash(20, 4, 3, 10, 42);
  set_seed(23);
  auto first = hash.copyWithNewSeed();
  set_seed(23);
  auto second = hash.copyWithNewSeed();
  EXPECT_EQ(first->name(), "FastSRP");
  EXPECT_EQ(first->range(), 10u);
  EXPECT_EQ(dynamic_cast<const FastSRP&>(*first).hashesPerTable(), 4u);
  expectSameHashes(*first, *second);
  // Compares the stored bytes because three small hashes could agree by chance even with different
  // tables.
  EXPECT_NE(testing::binaryBytes(dynamic_cast<const FastSRP&>(*first)), testing::binaryBytes(hash));
}

}  // namespace
}  // namespace kestrin::hashing
