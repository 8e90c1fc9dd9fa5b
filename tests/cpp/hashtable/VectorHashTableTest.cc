/*
 * Exercises VectorHashTable through its queries, its archive tree and its binary form. Small
 * tables are filled with labels at hand-picked hashes, so the expected bucket contents can be
 * worked out on paper, and the sampling counters are read back as entries of toArchive(). The save
 * tests load a table and compare it with the original, one of them also inserting more labels into
 * both. The corruption tests alter or drop parts of a good save and expect loading to throw,
 * mostly with an exact message.
 */
#include "hashtable/VectorHashTable.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ArchiveEdits.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"

namespace kestrin::hashtable {
namespace {

using Labels = std::vector<uint32_t>;

// Shared by the tables and by genRand, which lets a test work out which position an overflowing
// label takes.
constexpr uint32_t kSeed = 9;

// Entry j of the table's random numbers: the generator's output j + 1.
uint32_t genRand(uint64_t j) {
  // A fresh generator on each call makes the result depend on j alone, not on earlier calls.
  std::mt19937 generator(kSeed);
  generator.discard(j);
  return generator();
}

// Only a bare pointer reaches the table, so `hashes` must hold one entry for each table.
Labels queryAll(const VectorHashTable& table, const Labels& hashes) {
  Labels out;
  table.queryAll(hashes.data(), out);
  return out;
}

// One table, so its items meet the table-wide count in input order.
std::shared_ptr<VectorHashTable> oneBucketTable(std::optional<uint64_t> reservoir_size,
                                                const Labels& labels) {
  // Every label gets hash 1 in a table of range 2, so bucket 0 stays empty and the per-bucket
  // counts read {0, n}. The temporary hash vector lives until the insert call returns, which is
  // long enough for its data pointer.
  auto table = std::make_shared<VectorHashTable>(1, 2, reservoir_size, kSeed, 100);
  table->insert(labels.size(), labels.data(), Labels(labels.size(), 1).data());
  return table;
}

// Counts only labels that met a full bucket. Four labels into a reservoir of 2 give 2, and a table
// without a limit stays at 0.
uint64_t totalInsertions(const VectorHashTable& table) {
  return table.toArchive()->getAs<uint64_t>("total_insertions");
}

// Overflows split by bucket. With a single table the entries add up to the table-wide count.
Labels insertionsPerBucket(const VectorHashTable& table) {
  return table.toArchive()->getAs<Labels>("insertions_per_bucket");
}

// Labels 10 and 11 fill the bucket, and the next two overflow it. The first overflow can only land
// at position 0, so 10 is lost whatever the seed.
TEST(VectorHashTable, FullBucketReplacesByTheTableWideCount) {
  auto table = oneBucketTable(2, {10, 11, 12, 13});
  // 12 meets a first overflow: gen_rand[0] mod 1 puts it at 0. 13 takes
  // position gen_rand[1] mod 2.
  Labels expected = {12, 11};
  expected[genRand(1) % 2] = 13;
  EXPECT_EQ(queryAll(*table, {1}), expected);
  EXPECT_EQ(totalInsertions(*table), 2u);
  EXPECT_EQ(insertionsPerBucket(*table), (Labels{0, 2}));
}

// With no room at all even the first label is an overflow, so all three are counted although none
// is stored.
TEST(VectorHashTable, ReservoirOfZeroDropsEveryLabel) {
  auto table = oneBucketTable(0, {10, 11, 12});
  EXPECT_TRUE(queryAll(*table, {1}).empty());
  EXPECT_EQ(totalInsertions(*table), 3u);
  EXPECT_EQ(insertionsPerBucket(*table), (Labels{0, 3}));
}

// An unlimited bucket never overflows, which leaves both counters at zero. Insertion order holds
// until sortBuckets() puts the labels in ascending order.
TEST(VectorHashTable, WithoutALimitEveryLabelIsKeptInOrder) {
  auto table = oneBucketTable(std::nullopt, {13, 10, 12, 11});
  EXPECT_EQ(queryAll(*table, {1}), (Labels{13, 10, 12, 11}));
  EXPECT_EQ(totalInsertions(*table), 0u);
  EXPECT_EQ(insertionsPerBucket(*table), (Labels{0, 0}));
  table->sortBuckets();
  EXPECT_EQ(queryAll(*table, {1}), (Labels{10, 11, 12, 13}));
}

// The reservoir holds one label, so 11 is the first overflow before the clear. Afterwards 12 fits
// the emptied bucket and 13 overflows it. Had clear() reset the counts, 13 would be a first
// overflow again and would replace 12 for any seed.
TEST(VectorHashTable, ClearKeepsTheSamplingCounts) {
  auto table = oneBucketTable(1, {10, 11});
  table->clear();
  EXPECT_TRUE(queryAll(*table, {1}).empty());
  table->insert(2, Labels{12, 13}.data(), Labels{1, 1}.data());
  // 13 is the bucket's second overflow (n = 2) and the table's second.
  EXPECT_EQ(queryAll(*table, {1}), Labels{genRand(1) % 2 == 0 ? 13u : 12u});
  EXPECT_EQ(totalInsertions(*table), 2u);
}

TEST(VectorHashTable, QueriesGatherEveryTable) {
  VectorHashTable table(2, 4, std::nullopt, kSeed, 0);
  // Hashes are laid out item by item, one per table: label 7 goes to bucket 1 of table 0 and
  // bucket 2 of table 1, label 8 to buckets 1 and 3.
  table.insert(2, Labels{7, 8}.data(), Labels{1, 2, 1, 3}.data());
  const Labels hashes = {1, 2};
  // Table 0 gives 7 and 8, then table 1 gives 7 again. Duplicates across tables stay in this
  // query, collapse in queryUnion and become the count in queryCounts.
  EXPECT_EQ(queryAll(table, hashes), (Labels{7, 8, 7}));
  std::unordered_set<uint32_t> found;
  table.queryUnion(hashes.data(), found);
  EXPECT_EQ(found, (std::unordered_set<uint32_t>{7, 8}));
  // Counts are indexed by label, so label 8 needs nine entries.
  Labels counts(9, 0);
  table.queryCounts(hashes.data(), counts);
  EXPECT_EQ(counts[7], 2u);
  EXPECT_EQ(counts[8], 1u);
  Labels short_counts(8, 0);
  testing::expectError<std::out_of_range>(
      [&] { table.queryCounts(hashes.data(), short_counts); },
      "Hash table holds label 8, but only 8 counts were given.");
  // Label 7 would have fitted in the eight entries, yet it is not counted either: a refused query
  // leaves the counts as they were.
  EXPECT_EQ(short_counts, Labels(8, 0));
}

// The second label is 0xFFFFFFFF + 1, which is 0 in 32 bits, and it is stored under that value
// rather than refused.
TEST(VectorHashTable, ConsecutiveLabelsWrapAt32Bits) {
  VectorHashTable table(1, 2, std::nullopt, kSeed, 0);
  table.insertConsecutive(2, 0xFFFFFFFF, Labels{0, 1}.data());
  EXPECT_EQ(queryAll(table, {0}), Labels{0xFFFFFFFF});
  EXPECT_EQ(queryAll(table, {1}), Labels{0});
}

TEST(VectorHashTable, BadArgumentsAreRefused) {
  VectorHashTable table(2, 4, 2, kSeed, 10);
  testing::expectError<std::invalid_argument>(
      [&] {
        // Item 0 has the valid hashes 0 and 1, while item 1 has 3 and then 4, the first value
        // outside the range. The query below finds nothing for item 0, so a bad hash anywhere in
        // the batch keeps the whole batch out.
        table.insertConsecutive(2, 0, Labels{0, 1, 3, 4}.data());
      },
      "Invalid hash 4 for item 1 in table 1: hashes must be below the table range 4.");
  EXPECT_TRUE(queryAll(table, {0, 1}).empty());
  Labels out;
  testing::expectError<std::invalid_argument>(
      [&] {
        table.queryAll(Labels{5, 0}.data(), out);
      },
      "Invalid hash 5 in table 0: hashes must be below the table range 4.");
  testing::expectError<std::invalid_argument>(
      [] { VectorHashTable(1, 1, 4, kSeed, 0); },
      "Invalid parameter: max_rand must be greater than 0.");
  // 2^31 tables of 2^40 buckets make 2^71, which wraps to 0 in 64 bits. The size must be refused
  // rather than become a table with no buckets.
  EXPECT_THROW(VectorHashTable(1u << 31, 1ull << 40, std::nullopt, kSeed, 0), std::length_error);
}

// Tables of range 3 with a reservoir of 2, most buckets overflowed.
std::shared_ptr<VectorHashTable> filledTable(uint32_t num_tables = 3) {
  // The hashes repeat 0, 1, 1, 2, 2, 1, 1. With one table, labels 40 to 51 put 2, 6 and 4 labels
  // into buckets 0, 1 and 2, so bucket 0 is exactly full and the others overflow six times in all.
  auto table = std::make_shared<VectorHashTable>(num_tables, 3, 2, kSeed, 50);
  Labels hashes;
  for (uint32_t i = 0; i < num_tables * 12; i++) {
    hashes.push_back(i * i % 7 % 3);
  }
  table->insertConsecutive(12, 40, hashes.data());
  return table;
}

// Leaves out total_insertions, because the binary form does not carry it. Callers check that count
// themselves.
void expectSameBuckets(const VectorHashTable& loaded, const VectorHashTable& original) {
  auto loaded_tree = loaded.toArchive();
  auto original_tree = original.toArchive();
  for (const char* key : {"buckets", "insertions_per_bucket", "gen_rand"}) {
    EXPECT_EQ(loaded_tree->getAs<Labels>(key), original_tree->getAs<Labels>(key)) << key;
  }
  EXPECT_EQ(loaded_tree->getAs<std::vector<uint64_t>>("bucket_offsets"),
            original_tree->getAs<std::vector<uint64_t>>("bucket_offsets"));
  EXPECT_EQ(loaded.numTables(), original.numTables());
  EXPECT_EQ(loaded.range(), original.range());
}

// Goes through serialized bytes instead of handing the tree straight back, so the node types must
// survive writing and reading too.
std::shared_ptr<VectorHashTable> fromTreeBytes(const ar::ArchivePtr& tree) {
  std::stringstream bytes;
  ar::serialize(tree, bytes);
  return VectorHashTable::fromArchive(*ar::deserialize(bytes));
}

TEST(VectorHashTable, ArchiveTreeRoundTrips) {
  auto table = filledTable();
  auto loaded = fromTreeBytes(table->toArchive());
  expectSameBuckets(*loaded, *table);
  EXPECT_EQ(totalInsertions(*loaded), totalInsertions(*table));

  // The restored counts make later insertions behave alike; one table keeps
  // the order of its overflows fixed.
  auto single = filledTable(1);
  auto single_loaded = fromTreeBytes(single->toArchive());
  for (const auto& t : {single, single_loaded}) {
    // All three buckets are already full, so each of these six labels overflows. Where it lands
    // depends on the restored count and random numbers, and a count lost in loading could pick
    // other positions.
    t->insertConsecutive(6, 90, Labels{0, 1, 2, 0, 1, 2}.data());
  }
  expectSameBuckets(*single_loaded, *single);
}

TEST(VectorHashTable, ArchiveTreeLayout) {
  auto empty = VectorHashTable(2, 3, std::nullopt, kSeed, 4).toArchive();
  EXPECT_FALSE(empty->contains("reservoir_size"));
  EXPECT_TRUE(empty->getAs<Labels>("buckets").empty());
  // Two tables of three buckets need 6 + 1 offsets, all zero while nothing is stored.
  EXPECT_EQ(empty->getAs<std::vector<uint64_t>>("bucket_offsets"), std::vector<uint64_t>(7, 0));
  EXPECT_FALSE(VectorHashTable::fromArchive(*empty)->toArchive()->contains("reservoir_size"));

  VectorHashTable table(1, 3, 5, kSeed, 4);
  table.insert(3, Labels{4, 5, 6}.data(), Labels{2, 0, 2}.data());
  auto tree = table.toArchive();
  EXPECT_EQ(tree->getAs<uint64_t>("reservoir_size"), 5u);
  // Buckets are flattened in order: 5 from bucket 0, nothing from bucket 1, then 4 and 6 from
  // bucket 2. The offsets 0, 1, 1, 3 mark an empty bucket by repeating a value.
  EXPECT_EQ(tree->getAs<Labels>("buckets"), (Labels{5, 4, 6}));
  EXPECT_EQ(tree->getAs<std::vector<uint64_t>>("bucket_offsets"),
            (std::vector<uint64_t>{0, 1, 1, 3}));
  EXPECT_EQ(tree->getAs<Labels>("gen_rand"),
            (Labels{genRand(0), genRand(1), genRand(2), genRand(3)}));
}

// One table of two buckets over the stored labels 1 .. 5, sliced by `offsets`.
ar::ArchivePtr slicedTree(const std::vector<uint64_t>& offsets) {
  // Starting from the archive of a real empty table keeps every other key consistent, so a failure
  // can only come from the labels or offsets put in here.
  auto tree = VectorHashTable(1, 2, std::nullopt, kSeed, 4).toArchive();
  return testing::withEntry(testing::withEntry(tree, "buckets", ar::vecU32({1, 2, 3, 4, 5})),
                            "bucket_offsets", ar::vecU64(offsets));
}

TEST(VectorHashTable, BucketsAreTheSlicesTheOffsetsName) {
  // Labels before the first offset or after the last belong to no bucket.
  auto table = VectorHashTable::fromArchive(*slicedTree({1, 3, 4}));
  // Offsets 1, 3, 4 give bucket 0 the labels at indexes 1 and 2, and bucket 1 the one at index 3.
  // Labels 1 and 5 are dropped, so saving again starts the offsets at 0.
  EXPECT_EQ(queryAll(*table, {0}), (Labels{2, 3}));
  EXPECT_EQ(queryAll(*table, {1}), (Labels{4}));
  auto rewritten = table->toArchive();
  EXPECT_EQ(rewritten->getAs<Labels>("buckets"), (Labels{2, 3, 4}));
  EXPECT_EQ(rewritten->getAs<std::vector<uint64_t>>("bucket_offsets"),
            (std::vector<uint64_t>{0, 2, 3}));
  // An offset equal to the number of labels is still valid and gives an empty slice.
  EXPECT_TRUE(queryAll(*VectorHashTable::fromArchive(*slicedTree({5, 5, 5})), {1}).empty());
}

TEST(VectorHashTable, OffsetsThatCannotBeReadAreRefused) {
  // Bucket by bucket, as the slices are taken: a falling pair is a slice of
  // negative length, an end past the labels a slice that is not there.
  const std::string past_the_labels =
      "Corrupt vector hash table: bucket 1 ends at 6, past the 5 "
      "stored labels.";
  struct Case {
    std::vector<uint64_t> offsets;
    bool length_error;
    std::string message;
  };
  // The order of the checks shows where two faults meet. {2, 9, 3} reports the end of bucket 0
  // before the falling pair of bucket 1, and {3, 1, 9} fails on the falling pair before the end at
  // 9 is looked at. {6, 6, 6} is refused although its slices are empty.
  const std::vector<Case> cases = {
      {{0, 5},
       false,
       "Corrupt vector hash table: bucket_offsets holds 2 entries, not one more than the 1 x 2 "
       "buckets."},
      {{0, 1, 2, 3},
       false,
       "Corrupt vector hash table: bucket_offsets holds 4 entries, not one more than the 1 x 2 "
       "buckets."},
      {{1, 3, 6}, false, past_the_labels},
      {{6, 6, 6},
       false,
       "Corrupt vector hash table: bucket 0 ends at 6, past the 5 stored labels."},
      {{2, 9, 3},
       false,
       "Corrupt vector hash table: bucket 0 ends at 9, past the 5 stored labels."},
      {{3, 1, 4}, true, "vector"},
      {{3, 1, 9}, true, "vector"},
      {{1, 4, 2}, true, "vector"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.offsets));
    auto load = [&] { VectorHashTable::fromArchive(*slicedTree(c.offsets)); };
    // std::length_error derives from std::logic_error, not std::runtime_error, so the two kinds of
    // failure need separate expectations.
    if (c.length_error) {
      testing::expectError<std::length_error>(load, c.message);
    } else {
      testing::expectError<std::runtime_error>(load, c.message);
    }
  }
}

TEST(VectorHashTable, CorruptTreesAreRefused) {
  auto tree = filledTable()->toArchive();
  // The buckets are read after every other key.
  auto without_buckets = ar::Map::make();
  for (const auto& [key, node] : tree->map()) {
    // Both keys are missing, and the error names gen_rand, which shows it is looked up first.
    if (key != "buckets" && key != "gen_rand") {
      without_buckets->set(key, node);
    }
  }
  testing::expectError<std::out_of_range>([&] { VectorHashTable::fromArchive(*without_buckets); },
                                          "Map contains no value for key 'gen_rand'.");
  testing::expectError<std::runtime_error>(
      [&] {
        VectorHashTable::fromArchive(
            *testing::withEntry(tree, "insertions_per_bucket", ar::vecU32({1})));
      },
      "Corrupt vector hash table: 3 tables of 3 buckets disagree with the stored 9 buckets "
      "and 1 insertion counts.");
  testing::expectError<std::runtime_error>(
      [&] { VectorHashTable::fromArchive(*testing::withEntry(tree, "gen_rand", ar::vecU32({}))); },
      "Corrupt vector hash table: a reservoir needs stored random numbers, and there are "
      "none.");
}

TEST(VectorHashTable, BinaryLayout) {
  VectorHashTable table(1, 2, 3, kSeed, 1);
  table.insert(1, Labels{7}.data(), Labels{1}.data());
  std::string bytes = testing::binaryBytes(table);
  // Tables, range, buckets {}, {7}, the reservoir, the buckets again, the
  // counters and the random number.
  std::string expected;
  // Appends the value's raw bytes, so the width written is that of the argument's type. The casts
  // at each call are therefore part of the expected layout.
  auto put = [&expected](auto value) {
    expected.append(reinterpret_cast<const char*>(&value), sizeof(value));
  };
  put(uint32_t(1));
  put(uint64_t(2));
  // Each copy is the bucket count 2, size 0 for bucket 0, then size 1 and label 7 for bucket 1.
  // The reservoir, a zero byte and the limit 3, stands between the copies.
  for (int copy = 0; copy < 2; copy++) {
    put(uint64_t(2));
    put(uint64_t(0));
    put(uint64_t(1));
    put(uint32_t(7));
    if (copy == 0) {
      put(uint8_t(0));
      put(uint64_t(3));
    }
  }
  put(uint64_t(2));
  put(uint32_t(0));
  put(uint32_t(0));
  put(uint64_t(1));
  put(genRand(0));
  EXPECT_EQ(bytes, expected);

  auto without_limit = testing::binaryBytes(VectorHashTable(1, 1, std::nullopt, kSeed, 0));
  // Skips the table count (4 bytes), the range (8), and the bucket count and single empty size
  // (16). The byte there is 1 when there is no limit, against 0 when one follows.
  EXPECT_EQ(without_limit[4 + 8 + 16], 1);
}

TEST(VectorHashTable, BinaryFormRoundTripsWithoutTheTableWideCount) {
  // Saved through a base class pointer, so the bytes must name the concrete type for loading to
  // rebuild it.
  std::shared_ptr<HashTable<uint32_t>> table = filledTable();
  std::string bytes = testing::binaryBytes(table);
  EXPECT_NE(bytes.find("kestrin::hashtable::VectorHashTable"), std::string::npos);
  auto loaded = std::dynamic_pointer_cast<VectorHashTable>(
      testing::pointerFromBinaryBytes<HashTable<uint32_t>>(bytes));
  ASSERT_NE(loaded, nullptr);
  const auto& original = dynamic_cast<const VectorHashTable&>(*table);
  expectSameBuckets(*loaded, original);
  EXPECT_GT(totalInsertions(original), 0u);
  EXPECT_EQ(totalInsertions(*loaded), 0u);
}

TEST(VectorHashTable, CorruptBinaryIsRefused) {
  std::string body_bytes = testing::binaryBytes(VectorHashTable(2, 2, 1, kSeed, 3));
  auto loadBytes = [](const std::string& data) {
    return testing::pointerFromBinaryBytes<VectorHashTable>(data);
  };
  std::string pointer_bytes =
      testing::binaryBytes(std::make_shared<VectorHashTable>(2, 2, 1, kSeed, 3));
  // The range follows the 4-byte table count of the body.
  std::string wrong_range = pointer_bytes;
  // The pointer form ends with the body, so the difference in sizes is where the body starts.
  // Changing the low byte of the range from 2 to 3 claims 2 x 3 buckets where 4 are stored.
  wrong_range[pointer_bytes.size() - body_bytes.size() + 4] = 3;
  testing::expectError<std::runtime_error>(
      [&] { loadBytes(wrong_range); },
      "Corrupt vector hash table: 2 tables of 3 buckets disagree with the stored 4 buckets "
      "and 4 insertion counts.");
  // Cuts the last 4-byte random number in half.
  EXPECT_ANY_THROW(loadBytes(pointer_bytes.substr(0, pointer_bytes.size() - 2)));
}

}  // namespace
}  // namespace kestrin::hashtable
