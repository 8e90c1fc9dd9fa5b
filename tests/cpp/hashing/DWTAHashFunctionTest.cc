/*
 * Tests a hash in which inputs compete within bins: the largest value in a bin wins, the winner's
 * position there is the bin's code, and the codes of one table are packed into one hash. Sparse
 * and dense hashing are compared with each other, and copies loaded from binary streams, files and
 * archive trees must hash like the original. Further tests pin the table construction and the
 * binary layout, and check that bad settings, oversized tables and corrupt data are refused with a
 * message naming the cause.
 */
#include "hashing/DWTAHashFunction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "common/HashOutputs.h"
#include "common/MemoryLimit.h"
#include "hashing/Densification.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::hashing {
namespace {

using testing::denseHashes;
using testing::sparseHashes;

struct SparseInput {
  std::vector<uint32_t> indices;
  std::vector<float> values;
};

// Covers no input, a single one, mixed signs, and unsorted indices with equal values, where the
// order given decides the winners. The indices stay below 20, the input dimension of makeHash.
const std::vector<SparseInput> kSparseInputs = {
    {{}, {}},
    {{3}, {1}},
    {{0, 5, 9, 17}, {0.5, -2, 3, 1}},
    {{19, 2, 11, 6, 8}, {1, 1, 1, 1, 1}},
};

std::vector<float> denseInput(uint32_t dim) {
  std::vector<float> values(dim);
  for (uint32_t j = 0; j < dim; j++) {
    values[j] = std::sin(float(j) * 1.7f);
  }
  return values;
}

// Every sparse input and a dense input hash alike under both functions.
void expectSameHashes(const HashFunction& actual, const HashFunction& expected) {
  for (const auto& [indices, values] : kSparseInputs) {
    EXPECT_EQ(sparseHashes(actual, indices, values), sparseHashes(expected, indices, values));
  }
  EXPECT_EQ(denseHashes(actual, denseInput(20)), denseHashes(expected, denseInput(20)));
}

// Shared shape: 20 inputs, 3 codes per table, 4 tables, range 2^12, bins of 8. That makes 12 bins
// with 96 slots, so the default is 5 permutations, whose 100 entries cover them. Three 3-bit codes
// reach only 2^9 = 512 values, less than the declared 4096, which lets tests tell the two ranges
// apart.
std::shared_ptr<DWTAHashFunction> makeHash(uint32_t seed = 42) {
  return std::make_shared<DWTAHashFunction>(20, 3, 4, 12, 8, std::nullopt, seed);
}

// The tables have no accessor used here, so they are read out of the archive tree.
std::vector<uint32_t> vectorOf(const DWTAHashFunction& hash, const std::string& key) {
  return hash.toArchive()->getAs<std::vector<uint32_t>>(key);
}

TEST(DWTAHashFunction, CompactHashesPacksCodesFirstHighest) {
  DWTAHashFunction binsize_8(16, 2, 2, 6, 8, std::nullopt, 1);
  std::vector<uint32_t> output(2);
  // Two codes per table at 3 bits each: 5 * 8 + 3 = 43 for the first table and 7 * 8 + 0 = 56 for
  // the second.
  std::vector<uint32_t> codes = {5, 3, 7, 0};
  binsize_8.compactHashes(codes.data(), output.data());
  EXPECT_EQ(output, (std::vector<uint32_t>{43, 56}));

  // Codes are masked to the bin width, so the empty marker gives all ones.
  std::vector<uint32_t> masked = {kEmptyBin, 9, 1, kEmptyBin};
  // The marker becomes 7 and 9 becomes 9 & 7 = 1, so the hashes are 7 * 8 + 1 = 57 and 1 * 8 + 7 =
  // 15.
  binsize_8.compactHashes(masked.data(), output.data());
  EXPECT_EQ(output, (std::vector<uint32_t>{57, 15}));

  // Bins of one entry give codes of zero bits, so whatever wins, the hash is 0 and a range of 1 is
  // enough.
  DWTAHashFunction binsize_1(16, 3, 1, 0, 1, std::nullopt, 1);
  EXPECT_EQ(binsize_1.range(), 1u);
  EXPECT_EQ(sparseHashes(binsize_1, {1, 2, 3}), std::vector<uint32_t>{0});
  EXPECT_EQ(denseHashes(binsize_1, denseInput(16)), std::vector<uint32_t>{0});
}

// Dense inputs are hashed bin by bin and sparse ones permutation by
// permutation; where every bin has a winner the two must agree.
TEST(DWTAHashFunction, DenseHashingAgreesWithSparseHashingOfEveryIndex) {
  const std::vector<std::shared_ptr<DWTAHashFunction>> hashes = {
      makeHash(), std::make_shared<DWTAHashFunction>(37, 5, 30, 15, 8, std::nullopt, 3),
      std::make_shared<DWTAHashFunction>(64, 1, 12, 6, 64, 2, 8)};
  for (const auto& hash : hashes) {
    uint32_t dim = hash->toArchive()->getAs<uint64_t>("input_dim");
    // The indices are passed in ascending order. Ties go to the input given first, so another
    // order could pick other winners than the dense pass.
    std::vector<uint32_t> indices(dim);
    for (uint32_t j = 0; j < dim; j++) {
      indices[j] = j;
    }
    for (uint32_t shift = 0; shift < 5; shift++) {
      std::vector<float> values(dim);
      for (uint32_t j = 0; j < dim; j++) {
        // Few distinct values, so that ties are common.
        values[j] = float((j * 7 + shift * 3) % 5);
      }
      EXPECT_EQ(denseHashes(*hash, values), sparseHashes(*hash, indices, values)) << dim;
    }
  }
}

TEST(DWTAHashFunction, InputsWithoutWinners) {
  DWTAHashFunction hash(10, 2, 3, 6, 8, std::nullopt, 5);
  // The two paths differ when nothing wins. A sparse input without entries hashes to 0, while
  // dense hashing leaves both 3-bit codes empty, which mask to ones: 7 * 8 + 7 = 63. The lowest
  // finite float counts as no winner too, since a value must lie strictly above it.
  EXPECT_EQ(sparseHashes(hash, {}), std::vector<uint32_t>(3, 0));
  for (float nothing : {std::numeric_limits<float>::quiet_NaN(),
                        -std::numeric_limits<float>::infinity(), -3.4028235e38f}) {
    EXPECT_EQ(denseHashes(hash, std::vector<float>(10, nothing)), std::vector<uint32_t>(3, 63))
        << nothing;
  }
}

TEST(DWTAHashFunction, TiesKeepTheFirstInput) {
  DWTAHashFunction hash(64, 4, 2, 8, 4, 1, 9);
  auto bins = vectorOf(hash, "bin_map");
  auto positions = vectorOf(hash, "positions");
  // Two dimensions that share a bin at different positions.
  std::map<uint32_t, uint32_t> first_in_bin;
  uint32_t a = 0, b = 0;
  // With one permutation, entry d of the tables belongs to dimension d. The 64 dimensions share 8
  // bins, so some must collide; a pair at the same position is passed over because it would give
  // equal codes and show nothing.
  for (uint32_t d = 0; d < 64 && a == b; d++) {
    auto [it, inserted] = first_in_bin.emplace(bins[d], d);
    if (!inserted && positions[it->second] != positions[d]) {
      a = it->second;
      b = d;
    }
  }
  ASSERT_NE(a, b);
  ASSERT_NE(sparseHashes(hash, {a}), sparseHashes(hash, {b}));
  // On equal values the input listed first wins, whichever index is smaller; a strictly larger
  // value wins from any place.
  EXPECT_EQ(sparseHashes(hash, {a, b}, {2, 2}), sparseHashes(hash, {a}, {2}));
  EXPECT_EQ(sparseHashes(hash, {b, a}, {2, 2}), sparseHashes(hash, {b}, {2}));
  EXPECT_EQ(sparseHashes(hash, {a, b}, {2, 3}), sparseHashes(hash, {b}, {3}));
}

TEST(DWTAHashFunction, TablesSpreadEverySlotOverThePermutations) {
  DWTAHashFunction hash(100, 4, 10, 12, 8, std::nullopt, 3);
  EXPECT_EQ(hash.permutations(), 4u);
  EXPECT_EQ(hash.range(), 4096u);
  EXPECT_EQ(hash.numTables(), 10u);
  auto bins = vectorOf(hash, "bin_map");
  auto positions = vectorOf(hash, "positions");
  ASSERT_EQ(bins.size(), 400u);
  ASSERT_EQ(positions.size(), 400u);
  // 400 entries over 320 slots: every slot once, 80 of them twice.
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> uses;
  for (size_t x = 0; x < bins.size(); x++) {
    ASSERT_LT(bins[x], 40u);
    ASSERT_LT(positions[x], 8u);
    uses[{bins[x], positions[x]}]++;
  }
  EXPECT_EQ(uses.size(), 320u);
  uint32_t twice = 0;
  for (const auto& [slot, count] : uses) {
    EXPECT_LE(count, 2u);
    twice += count == 2;
  }
  EXPECT_EQ(twice, 80u);
  // The permutations are not left in block order.
  EXPECT_FALSE(std::is_sorted(bins.begin(), bins.end()));
}

TEST(DWTAHashFunction, RefusesSettingsItCannotHash) {
  struct Case {
    uint32_t input_dim, hashes_per_table, num_tables, range_pow, binsize;
    std::string message;
  };
  // The limits are tried at or just past their edge. Three codes of 3 bits need 9 bits, so
  // range_pow 8 is too small; 2^16 * 2^16 is exactly 2^32; and 2^30 bins are few enough by
  // themselves but hold 2^33 slots at 8 each.
  for (const auto& c : std::vector<Case>{
           {0, 2, 2, 6, 8, "Invalid parameter: input_dim must be greater than 0."},
           {10, 0, 2, 6, 8, "Invalid parameter: hashes_per_table must be greater than 0."},
           {10, 2, 0, 6, 8, "Invalid parameter: num_tables must be greater than 0."},
           {10, 2, 2, 6, 0, "Invalid parameter: binsize must be greater than 0."},
           {10, 2, 2, 6, 6, "Invalid parameter: binsize must be a power of 2."},
           {10, 2, 2, 32, 8, "Invalid parameter: range_pow must be less than 32."},
           {10, 3, 2, 8, 8,
            "Invalid parameter: range_pow must be at least hashes_per_table * "
            "log2(binsize) = 9, or hashes would exceed the range."},
           {10, 1 << 16, 1 << 16, 31, 1,
            "Invalid parameter: hashes_per_table * num_tables must be less than 2^32."},
           {10, 1, 1 << 30, 31, 8,
            "Invalid parameter: hashes_per_table * num_tables * binsize must be less than "
            "2^32."},
       }) {
    testing::expectError<std::invalid_argument>(
        [&] {
          DWTAHashFunction(c.input_dim, c.hashes_per_table, c.num_tables, c.range_pow, c.binsize,
                           std::nullopt, 1);
        },
        c.message);
  }
  testing::expectError<std::invalid_argument>(
      [] { DWTAHashFunction(1 << 20, 1, 1, 0, 1, 1 << 12, 1); },
      "Invalid parameter: input_dim * permutations must be less than 2^32.");
  // Accepted at the edge: 2 codes of 3 bits need exactly the 6 bits given.
  EXPECT_NO_THROW(DWTAHashFunction(10, 2, 2, 6, 8, std::nullopt, 1));
}

TEST(DWTAHashFunction, RefusesInputBeyondItsDimension) {
  auto hash = makeHash();
  testing::expectError<std::invalid_argument>(
      [&] {
        sparseHashes(*hash, {3, 20});
      },
      "DWTA hash function got index 20, which is not below its input_dim 20.");
  testing::expectError<std::invalid_argument>(
      [&] { denseHashes(*hash, denseInput(21)); },
      "DWTA hash function got a dense input of 21 values, more than its input_dim 20.");
  // A dense input may be shorter than the input dimension; only a longer one is refused.
  EXPECT_NO_THROW(denseHashes(*hash, denseInput(13)));
}

TEST(DWTAHashFunction, StreamAndFileRoundTrips) {
  auto hash = makeHash();
  std::stringstream stream;
  hash->save(stream);
  auto loaded = DWTAHashFunction::load(stream);
  EXPECT_EQ(loaded->range(), hash->range());
  EXPECT_EQ(loaded->permutations(), hash->permutations());
  expectSameHashes(*loaded, *hash);

  std::string path = ::testing::TempDir() + "dwta_round_trip.bin";
  hash->save(path);
  auto from_file = DWTAHashFunction::load(path);
  EXPECT_EQ(testing::binaryBytes(*from_file), stream.str());
  expectSameHashes(*from_file, *hash);

  std::string missing = ::testing::TempDir() + "no-such-dir/dwta.bin";
  testing::expectError<std::runtime_error>([&] { DWTAHashFunction::load(missing); },
                                           "Unable to open input file '" + missing + "'");
  testing::expectError<std::runtime_error>([&] { hash->save(missing); },
                                           "Unable to open output file '" + missing + "'");
}

TEST(DWTAHashFunction, BinaryLayout) {
  auto hash = makeHash();
  std::stringstream stream;
  hash->save(stream);
  std::string bytes = stream.str();
  // Eight 4-byte header words, then two tables, each an 8-byte count followed by 100 4-byte
  // entries, then the 4-byte seed: 852 bytes. This puts the bins at offset 40, the position count
  // at 440, the positions at 448 and the seed at 848. The corruption tests below write to these
  // offsets.
  ASSERT_EQ(bytes.size(), 32 + 8 + 400 + 8 + 400 + 4);
  uint32_t header[8];
  std::memcpy(header, bytes.data(), sizeof(header));
  // In order: tables, range, codes per table, total codes, input dimension, bin size, its log2 and
  // permutations. A change in order or width would make files already saved unreadable.
  EXPECT_EQ(std::vector<uint32_t>(header, header + 8),
            (std::vector<uint32_t>{4, 4096, 3, 12, 20, 8, 3, 5}));
  uint64_t bin_count, position_count;
  std::memcpy(&bin_count, bytes.data() + 32, 8);
  std::memcpy(&position_count, bytes.data() + 440, 8);
  EXPECT_EQ(bin_count, 100u);
  EXPECT_EQ(position_count, 100u);
  uint32_t first_bins[8], first_positions[8], rand_double_hash_seed;
  std::memcpy(first_bins, bytes.data() + 40, sizeof(first_bins));
  std::memcpy(first_positions, bytes.data() + 448, sizeof(first_positions));
  std::memcpy(&rand_double_hash_seed, bytes.data() + 848, 4);
  EXPECT_EQ(std::vector<uint32_t>(first_bins, first_bins + 8),
            (std::vector<uint32_t>{10, 1, 4, 4, 0, 1, 5, 4}));
  EXPECT_EQ(std::vector<uint32_t>(first_positions, first_positions + 8),
            (std::vector<uint32_t>{0, 0, 4, 5, 2, 1, 6, 2}));
  EXPECT_EQ(rand_double_hash_seed, 1196777445u);
  EXPECT_EQ(vectorOf(*hash, "bin_map")[0], 10u);

  std::string polymorphic = testing::binaryBytes(std::shared_ptr<HashFunction>(hash));
  EXPECT_NE(polymorphic.find("kestrin::hashing::DWTAHashFunction"), std::string::npos);
  // Saving through the base pointer only puts type information in front; the object's own bytes at
  // the end are unchanged.
  EXPECT_EQ(polymorphic.substr(polymorphic.size() - bytes.size()), bytes);
}

TEST(DWTAHashFunction, PolymorphicRoundTripsThroughBothArchiveKinds) {
  std::shared_ptr<HashFunction> hash = makeHash();
  auto plain = testing::pointerFromBinaryBytes<HashFunction>(testing::binaryBytes(hash));
  auto portable =
      testing::roundTrip<ar::PortableBinaryOutputArchive, ar::PortableBinaryInputArchive>(hash);
  for (const auto& loaded : {plain, portable}) {
    ASSERT_NE(dynamic_cast<DWTAHashFunction*>(loaded.get()), nullptr);
    EXPECT_EQ(loaded->name(), "DWTA");
    EXPECT_EQ(loaded->range(), 4096u);
    expectSameHashes(*loaded, *hash);
  }
}

TEST(DWTAHashFunction, ArchiveTreeRoundTrip) {
  auto hash = makeHash();
  auto archive = hash->toArchive();
  EXPECT_EQ(archive->getAs<std::string>("type"), "dwta");
  EXPECT_EQ(archive->getAs<uint64_t>("num_tables"), 4u);
  EXPECT_EQ(archive->getAs<uint64_t>("hashes_per_table"), 3u);
  EXPECT_EQ(archive->getAs<uint64_t>("log_binsize"), 3u);
  EXPECT_EQ(archive->getAs<uint64_t>("input_dim"), 20u);
  EXPECT_EQ(archive->getAs<uint64_t>("permutations"), 5u);
  EXPECT_EQ(archive->getAs<uint64_t>("rand_double_hash_seed"), 1196777445u);
  EXPECT_FALSE(archive->contains("binsize"));

  std::stringstream bytes;
  ar::serialize(archive, bytes);
  auto loaded = DWTAHashFunction::fromArchive(*ar::deserialize(bytes));
  // The tree keeps no range: it is rebuilt from the width of a table hash.
  EXPECT_EQ(loaded->range(), 512u);
  EXPECT_EQ(loaded->binsize(), 8u);
  EXPECT_EQ(loaded->hashesPerTable(), 3u);
  expectSameHashes(*loaded, *hash);
}

TEST(DWTAHashFunction, CorruptTreesAreRefused) {
  auto archive = makeHash()->toArchive();
  // Copies the tree with one key's node replaced, so each refusal below comes from that key alone.
  // The other nodes are shared with the original, not cloned.
  auto with = [&](const std::string& key, ar::ArchivePtr value) {
    auto map = ar::Map::make();
    for (const auto& [name, node] : archive->map()) {
      map->set(name, name == key ? value : node);
    }
    return map;
  };
  testing::expectError<std::runtime_error>(
      [&] { DWTAHashFunction::fromArchive(*with("log_binsize", ar::u64(11))); },
      "Corrupt DWTA hash function: hashes_per_table * log_binsize must be less than 32.");
  testing::expectError<std::runtime_error>(
      [&] { DWTAHashFunction::fromArchive(*with("permutations", ar::u64(6))); },
      "Corrupt DWTA hash function: bin_map and positions must hold input_dim * "
      "permutations = 120 entries, found 100 and 100.");
  testing::expectError<std::runtime_error>(
      [&] { DWTAHashFunction::fromArchive(*with("hashes_per_table", ar::u64(0))); },
      "Corrupt DWTA hash function: hashes_per_table must be greater than 0.");
}

TEST(DWTAHashFunction, CorruptBinaryIsRefused) {
  std::stringstream stream;
  makeHash()->save(stream);
  const std::string bytes = stream.str();
  auto loadBytes = [](const std::string& data) {
    std::istringstream input(data);
    return DWTAHashFunction::load(input);
  };
  // Overwrites one 4-byte word in a copy of valid bytes. Offset 12 is the total number of codes,
  // 16 the input dimension and 24 the log2 of the bin size. Each then contradicts the untouched
  // fields, as with 21 * 5 = 105 entries against the 100 stored.
  auto withWord = [&](size_t offset, uint32_t value) {
    std::string changed = bytes;
    std::memcpy(changed.data() + offset, &value, 4);
    return changed;
  };
  testing::expectError<std::runtime_error>(
      [&] { loadBytes(withWord(12, 13)); },
      "Corrupt DWTA hash function: num_hashes is 13, but hashes_per_table * num_tables "
      "is 12.");
  testing::expectError<std::runtime_error>(
      [&] { loadBytes(withWord(16, 21)); },
      "Corrupt DWTA hash function: bin_map and positions must hold input_dim * "
      "permutations = 105 entries, found 100 and 100.");
  testing::expectError<std::runtime_error>(
      [&] { loadBytes(withWord(24, 11)); },
      "Corrupt DWTA hash function: 3 codes of 11 bits do not fit in a 32-bit hash.");
  // Gives the first table a count far beyond what the stream holds. Only std::runtime_error
  // passes, so a failed allocation (std::bad_alloc) would fail the test.
  std::string huge_count = bytes;
  std::memset(huge_count.data() + 32, 0x7F, 8);
  EXPECT_THROW(loadBytes(huge_count), std::runtime_error);
  EXPECT_ANY_THROW(loadBytes(bytes.substr(0, bytes.size() - 1)));
  EXPECT_ANY_THROW(loadBytes(""));
}

TEST(DWTAHashFunction, ForeignBinsAreSkipped) {
  // Only a stored table can hold bins at or past num_hashes; hashing ignores
  // them rather than reading past its bins, so nothing wins anywhere.
  std::stringstream stream;
  makeHash()->save(stream);
  std::string bytes = stream.str();
  for (uint32_t x = 0; x < 100; x++) {
    // The hash has bins 0 to 11, so 12 + x lies outside for all 100 entries. With no winners,
    // sparse hashes are 0 and dense ones have all nine code bits set, which is 511.
    uint32_t foreign = 12 + x;
    std::memcpy(bytes.data() + 40 + 4 * x, &foreign, 4);
  }
  std::istringstream input(bytes);
  auto loaded = DWTAHashFunction::load(input);
  EXPECT_EQ(sparseHashes(*loaded, {0, 3, 19}), std::vector<uint32_t>(4, 0));
  EXPECT_EQ(denseHashes(*loaded, denseInput(20)), std::vector<uint32_t>(4, 511));
}

TEST(DWTAHashFunction, CopyWithNewSeed) {
  DWTAHashFunction hash(20, 3, 4, 12, 8, 2, 42);
  // The copy draws its seed from the global generator, so setting that to the same value before
  // each call makes both copies equal. The copy's range is 512, from 9 code bits, not the 4096 of
  // its source.
  set_seed(17);
  auto first = hash.copyWithNewSeed();
  set_seed(17);
  auto second = hash.copyWithNewSeed();
  const auto& copy = dynamic_cast<const DWTAHashFunction&>(*first);
  EXPECT_EQ(copy.range(), 512u);
  EXPECT_EQ(copy.permutations(), 2u);
  EXPECT_EQ(copy.binsize(), 8u);
  expectSameHashes(*first, *second);
  EXPECT_NE(vectorOf(copy, "bin_map"), vectorOf(hash, "bin_map"));
}

// 2^28 bins declared over one stored entry: only the entry is indexed, so
// the load costs what the file holds, and hashing, which holds every bin,
// is refused before it takes them.
TEST(DWTAHashFunction, DeclaredBinsCostNothingUntilHashing) {
  if (!testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  // The tree is consistent in itself: one input times one permutation matches the one stored
  // entry, and codes of zero bits fit any hash. Only 2^14 * 2^14 = 2^28 bins are large; even at
  // one byte each they would need 256 MiB, four times the limit of 64 MiB.
  auto tree = ar::Map::make();
  tree->set("type", ar::str("dwta"));
  tree->set("num_tables", ar::u64(1 << 14));
  tree->set("hashes_per_table", ar::u64(1 << 14));
  tree->set("log_binsize", ar::u64(0));
  tree->set("input_dim", ar::u64(1));
  tree->set("permutations", ar::u64(1));
  tree->set("bin_map", ar::vecU32({0}));
  tree->set("positions", ar::vecU32({0}));
  tree->set("rand_double_hash_seed", ar::u64(5));
  EXPECT_TRUE(testing::runsWithinMemory(64 << 20, [&] {
    auto hash = DWTAHashFunction::fromArchive(*tree);
    EXPECT_EQ(hash->numTables(), 1u << 14);
  }));
  const uint32_t index = 0;
  const float value = 1.0f;
  std::vector<uint32_t> output(1 << 14);
  auto hash = DWTAHashFunction::fromArchive(*tree);
  const std::string refusal = "Invalid parameter: hashes_per_table * num_tables asks for ";
  EXPECT_TRUE(testing::refusedWithinMemory(
      64 << 20, [&] { hash->hashSparse(&index, &value, 1, output.data()); }, refusal));
  EXPECT_TRUE(testing::refusedWithinMemory(
      64 << 20, [&] { hash->hashDense(&value, 1, output.data()); }, refusal));
}

// The refusal names the product the arguments made large: the bins, or the
// input dimension times the permutations (default ones cover the bins once).
TEST(DWTAHashFunction, RefusesTablesTheMachineCannotGiveNamingWhatSetThem) {
  if (!testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  struct Case {
    uint32_t input_dim, hashes_per_table, num_tables, range_pow, binsize;
    std::optional<uint32_t> permutations;
    std::string name;
  };
  const std::string bins = "hashes_per_table * num_tables * binsize";
  const std::string input = "input_dim * permutations";
  // Each product stays below 2^32, so it is memory that runs out, not the range checks. The first
  // two rows need 2^20 * 2^11 = 2^31 and 2^30 * 1 entries for a single slot. The third has 2^27
  // slots for one entry. In the last, 1000 inputs need 134218 default permutations to cover 2^27
  // slots, so the bins are named although the entries are as many.
  for (const auto& c : std::vector<Case>{
           {1 << 20, 1, 1, 0, 1, 1 << 11, input},
           {1 << 30, 1, 1, 0, 1, std::nullopt, input},
           {1, 1, 1 << 24, 3, 8, 1, bins},
           {1000, 1, 1 << 24, 3, 8, std::nullopt, bins},
       }) {
    EXPECT_TRUE(testing::refusedWithinMemory(
        uint64_t{256} << 20,
        [&] {
          DWTAHashFunction(c.input_dim, c.hashes_per_table, c.num_tables, c.range_pow, c.binsize,
                           c.permutations, 1);
        },
        "Invalid parameter: " + c.name + " asks for "))
        << c.input_dim << " dimensions, " << c.num_tables << " tables";
  }
}

}  // namespace
}  // namespace kestrin::hashing
