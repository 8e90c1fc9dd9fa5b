/*
 * Tests a set of hash tables whose buckets are reservoirs: a bucket keeps a fixed number of labels
 * and counts those offered to it. While there is room a label takes the next slot; after that a
 * number drawn at construction decides its slot, so single-threaded results can be predicted
 * exactly from the seed. The tests insert labels with hand-picked hashes and read buckets back
 * through the queries, or read the raw arrays from the archive tree. Later tests cover inserting
 * during queries, concurrent use, refused input and the saved forms, which are compared byte by
 * byte.
 */
#include "hashtable/SampledHashTable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ArchiveEdits.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"

namespace kestrin::hashtable {
namespace {

using Labels = std::vector<uint32_t>;
using LabelSet = std::unordered_set<uint32_t>;

// Shared by the tables so that generatorOutput(kSeed, n) gives gen_rand[n] for n from 1 up to
// max_rand - 1; entry 0 is a fixed zero.
constexpr uint32_t kSeed = 5;

// The n-th raw output (from 1) of the generator the table draws from.
uint32_t generatorOutput(uint32_t seed, int n) {
  std::mt19937 generator(seed);
  generator.discard(n - 1);
  return generator();
}

// Inserts one item at a time, so the order of the counts is fixed.
void insertInOrder(SampledHashTable& table, const Labels& labels, const Labels& hashes) {
  for (size_t i = 0; i < labels.size(); i++) {
    table.insert(1, &labels[i], hashes.data() + i * table.numTables());
  }
}

// Labels come table by table in slot order with repeats kept, so tests can compare exact bucket
// contents.
Labels queryAll(const HashTable<uint32_t>& table, const Labels& hashes) {
  Labels out;
  table.queryAll(hashes.data(), out);
  return out;
}

LabelSet queryUnion(const HashTable<uint32_t>& table, const Labels& hashes) {
  LabelSet out;
  table.queryUnion(hashes.data(), out);
  return out;
}

// One number per bucket, with bucket b of table t at t * range + b. It counts labels offered
// rather than kept, so it can exceed the reservoir size.
Labels counters(const SampledHashTable& table) {
  return table.toArchive()->getAs<Labels>("counters");
}

TEST(SampledHashTable, FullBucketSamplesByThePreDrawnNumbers) {
  SampledHashTable table(1, 2, 4, kSeed, 100);
  insertInOrder(table, {10, 11, 12}, {3, 3, 3});

  // 12 meets a count of 2 and gen_rand[2], the generator's second output.
  Labels expected = {10, 11};
  // The divisor is the count plus one, here 3. A remainder of 0 or 1 replaces 10 or 11, and a
  // remainder of 2 drops 12; the counter reaches 3 either way.
  uint32_t slot = generatorOutput(kSeed, 2) % 3;
  if (slot < 2) {
    expected[slot] = 12;
  }
  EXPECT_EQ(queryAll(table, {3}), expected);
  EXPECT_EQ(counters(table), (Labels{0, 0, 0, 3}));
  EXPECT_EQ(table.toArchive()->getAs<Labels>("gen_rand")[0], 0u);
}

TEST(SampledHashTable, CountAtAMultipleOfMaxRandReadsTheZeroEntry) {
  SampledHashTable table(1, 1, 1, kSeed, 2);
  // Label 3 meets a count of 2, and 2 mod 2 reads gen_rand[0], which is 0. It therefore lands in
  // slot 0 whether or not label 2 had replaced label 1.
  insertInOrder(table, {1, 2, 3}, {0, 0, 0});
  EXPECT_EQ(queryAll(table, {0}), Labels{3});
}

TEST(SampledHashTable, EmptyReservoirsStoreNothing) {
  SampledHashTable table(2, 0, 3, kSeed, 10);
  insertInOrder(table, {4, 5}, {1, 2, 1, 2});
  // Offers are still counted by ordinary insertion: bucket 1 of table 0 is counter 1, and bucket 2
  // of table 1 is counter 3 + 2 = 5.
  EXPECT_EQ(counters(table), (Labels{0, 2, 0, 0, 0, 2}));
  EXPECT_TRUE(queryAll(table, {1, 2}).empty());
  EXPECT_EQ(table.maxElement(), 0u);

  LabelSet labels = {7};
  // With no slots to fill, inserting through a query leaves even the counters alone, unlike
  // insert.
  table.queryAndInsertLabelsIfNotFound(Labels{1, 2}.data(), labels, 5);
  EXPECT_EQ(labels, LabelSet{7});
  EXPECT_EQ(counters(table), (Labels{0, 2, 0, 0, 0, 2}));
}

TEST(SampledHashTable, QueriesGatherEveryTable) {
  SampledHashTable table(2, 4, 4, kSeed, 10);
  // Label 7 goes to buckets 1 and 2 and label 8 to buckets 1 and 3, so a query for {1, 2} meets 7
  // twice and 8 once.
  insertInOrder(table, {7, 8}, {1, 2, 1, 3});
  EXPECT_EQ(queryAll(table, {1, 2}), (Labels{7, 8, 7}));
  EXPECT_EQ(queryUnion(table, {1, 2}), (LabelSet{7, 8}));

  Labels counts(9, 0);
  table.queryCounts(Labels{1, 2}.data(), counts);
  EXPECT_EQ(counts[7], 2u);
  EXPECT_EQ(counts[8], 1u);

  // Eight counts cover labels 0 to 7. Label 7 would fit, yet its count stays 0, so the bound must
  // be checked before anything is counted.
  Labels short_counts(8, 0);
  testing::expectError<std::out_of_range>(
      [&] {
        table.queryCounts(Labels{1, 2}.data(), short_counts);
      },
      "Hash table holds label 8, but only 8 counts were given.");
  EXPECT_EQ(short_counts, Labels(8, 0));
  EXPECT_EQ(table.maxElement(), 8u);
}

TEST(SampledHashTable, ClearEmptiesEveryBucket) {
  SampledHashTable table(1, 2, 2, kSeed, 10);
  insertInOrder(table, {5, 6, 9}, {0, 0, 1});
  table.clear();
  EXPECT_TRUE(queryAll(table, {0}).empty());
  EXPECT_EQ(table.maxElement(), 0u);
  // The counter has to restart as well, or 3 would not go to the first slot of the emptied bucket.
  insertInOrder(table, {3}, {0});
  EXPECT_EQ(queryAll(table, {0}), Labels{3});
}

TEST(SampledHashTable, ConsecutiveLabelsWrapAt32Bits) {
  SampledHashTable table(1, 2, 2, kSeed, 10);
  // Item i gets label start + i in 32-bit arithmetic, so the second item becomes label 0.
  table.insertConsecutive(2, 0xFFFFFFFF, Labels{0, 1}.data());
  EXPECT_EQ(queryAll(table, {0}), Labels{0xFFFFFFFF});
  EXPECT_EQ(queryAll(table, {1}), Labels{0});
}

TEST(SampledHashTable, ParallelInsertionCountsEveryOfferAndKeepsOnlyItsLabels) {
  constexpr uint32_t kTables = 3, kRange = 8, kReservoir = 4, kItems = 5000;
  SampledHashTable table(kTables, kReservoir, kRange, kSeed, 100);
  Labels hashes(kItems * kTables);
  for (uint32_t i = 0; i < hashes.size(); i++) {
    // Keeping the top 3 of 32 bits gives hashes from 0 to 7, which matches kRange.
    hashes[i] = (i * 2654435761u) >> 29;
  }
  table.insertConsecutive(kItems, 0, hashes.data());

  Labels expected_counts(kTables * kRange, 0);
  for (uint32_t i = 0; i < hashes.size(); i++) {
    // Hashes are laid out item by item, so position i belongs to table i mod 3.
    expected_counts[(i % kTables) * kRange + hashes[i]]++;
  }
  EXPECT_EQ(counters(table), expected_counts);
  Labels data = table.toArchive()->getAs<Labels>("data");
  for (uint32_t bucket = 0; bucket < kTables * kRange; bucket++) {
    // Once a bucket has had at least four offers its slots are full, so the slice below holds no
    // unused entries. Threads may offer labels in any order, which is why the checks concern
    // properties of the kept labels and not exact contents.
    ASSERT_GE(expected_counts[bucket], kReservoir);
    LabelSet kept(data.begin() + bucket * kReservoir, data.begin() + (bucket + 1) * kReservoir);
    EXPECT_EQ(kept.size(), kReservoir);
    for (uint32_t label : kept) {
      // Looks up the label's own hash in this table and rebuilds the bucket number, proving that
      // the label was stored where it belongs.
      EXPECT_EQ((bucket / kRange) * kRange + hashes[label * kTables + bucket / kRange], bucket);
    }
  }
}

// Two tables of range 4; table 0's bucket 0 holds 1, 2 and table 1's
// bucket 0 holds 3. Queries and insertions go to bucket 0 of both.
SampledHashTable labelTable(uint64_t reservoir_size) {
  SampledHashTable table(2, reservoir_size, 4, kSeed, 100);
  insertInOrder(table, {1, 2, 3}, {0, 1, 0, 2, 1, 0});
  return table;
}

// The budget is the limit minus the number of labels passed in. In the second case it is 3 - 1 = 2
// and is used up by 1 and 2, so label 3 in table 1 goes unseen and is stored again in both tables.
// In the last case 1 - 2 wraps to 4294967295.
TEST(SampledHashTable, QueryWithLabelInsertionTakesEntriesWithinTheBudget) {
  const Labels hashes = {0, 0};
  struct Case {
    const char* name;
    LabelSet labels;
    uint32_t limit;
    LabelSet result;
    Labels table0, table1;
  };
  const Case cases[] = {
      // A budget of 2 takes table 0's bucket whole and nothing of table 1's.
      {"found", {2}, 3, {1, 2}, {1, 2}, {3}},
      {"beyond the budget", {3}, 3, {1, 2, 3}, {1, 2, 3}, {3, 3}},
      // No budget: nothing is taken and every label is stored again.
      {"as many labels as the limit", {1}, 1, {1}, {1, 2, 1}, {3, 1}},
      // The budget wraps round: every bucket is taken whole, and only 7,
      // found in none, is stored.
      {"more labels than the limit", {1, 7}, 1, {1, 2, 3, 7}, {1, 2, 7}, {3, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call may store labels, so each case starts from a fresh table.
    SampledHashTable table = labelTable(4);
    LabelSet labels = c.labels;
    table.queryAndInsertLabelsIfNotFound(hashes.data(), labels, c.limit);
    EXPECT_EQ(labels, c.result);
    // Bucket 3 is empty in both tables, so pairing it with bucket 0 shows the contents of one
    // table at a time.
    EXPECT_EQ(queryAll(table, {0, 3}), c.table0);
    EXPECT_EQ(queryAll(table, {3, 0}), c.table1);
  }
}

TEST(SampledHashTable, QueryWithLabelInsertionOverwritesAFullBucket) {
  SampledHashTable table = labelTable(1);
  LabelSet labels = {4};
  table.queryAndInsertLabelsIfNotFound(Labels{0, 0}.data(), labels, 1);
  // Slot gen_rand[13 * 4] mod 1 of both tables.
  EXPECT_EQ(queryAll(table, {0, 0}), (Labels{4, 4}));
  // Labels 1 and 2 were offered to this bucket before, and 4 makes three.
  EXPECT_EQ(counters(table)[0], 3u);
}

// Labels a query did not take go into every table one after another, in
// their order: table 0's bucket (1 and 2 in three slots) takes 8 in its last
// slot, then 9 overwrites its pre-drawn slot of the full bucket; table 1's
// (3) takes both.
TEST(SampledHashTable, QueryWithLabelInsertionStoresMissingLabelsInOrder) {
  SampledHashTable table = labelTable(3);
  const Labels hashes = {0, 0};
  const Labels labels = {8, 9};
  Labels found;
  // Two labels against a limit of 2 leave a budget of 0, so nothing is found and both labels count
  // as missing.
  table.queryAndInsertLabelsIfNotFound(hashes.data(), labels.data(), labels.size(), 2, found);
  EXPECT_TRUE(found.empty());
  // 13 * 9 is beyond the 100 numbers drawn, so entry 117 mod 100.
  Labels table0 = {1, 2, 8};
  // The divisor here is the reservoir size, 3, so 9 is sure to get a slot. Ordinary insertion
  // would divide by the count plus one, 4, and could drop it.
  table0[generatorOutput(kSeed, 17) % 3] = 9;
  EXPECT_EQ(queryAll(table, {0, 3}), table0);
  EXPECT_EQ(queryAll(table, {3, 0}), (Labels{3, 8, 9}));
  // Counter 0 is bucket 0 of table 0, with two earlier labels and two new ones; counter 4 is
  // bucket 0 of table 1, with one earlier label and two new ones.
  EXPECT_EQ(counters(table)[0], 4u);
  EXPECT_EQ(counters(table)[4], 3u);
}

// Queries on many threads at once store labels into the same buckets: every
// label offered is counted, and every slot holds one of them.
TEST(SampledHashTable, ConcurrentLabelInsertionCountsEveryLabel) {
  constexpr uint32_t kThreads = 8;
  constexpr uint32_t kQueries = 200;
  SampledHashTable table(3, 64, 8, kSeed, 1000);
  const Labels hashes = {5, 5, 5};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Each thread has its own result vector; the table is the object they share for writing.
      Labels found;
      for (uint32_t q = 0; q < kQueries; q++) {
        // Threads use separate blocks of 1000, and 2 * q + 1 stays below 400, so the checks below
        // can recover the thread and query number from a label. With two labels and a limit of 2
        // nothing is taken from the buckets, so no label is skipped as already found.
        const Labels labels = {t * 1000 + 2 * q, t * 1000 + 2 * q + 1};
        table.queryAndInsertLabelsIfNotFound(hashes.data(), labels.data(), labels.size(), 2, found);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (uint32_t t = 0; t < 3; t++) {
    // 8 threads * 200 queries * 2 labels is 3200 offers per bucket; a lost update on the counter
    // would leave it short.
    EXPECT_EQ(counters(table)[t * 8 + 5], kThreads * kQueries * 2) << t;
  }
  for (uint32_t label : queryAll(table, hashes)) {
    EXPECT_LT(label % 1000, 2 * kQueries) << label;
    EXPECT_LT(label / 1000, kThreads) << label;
  }
  EXPECT_EQ(queryAll(table, hashes).size(), 3u * 64);
}

TEST(SampledHashTable, HashesOutsideTheRangeAreRefused) {
  SampledHashTable table(2, 2, 4, kSeed, 10);
  const Labels labels = {1, 2};
  testing::expectError<std::invalid_argument>(
      [&] {
        table.insert(2, labels.data(), Labels{0, 1, 3, 4}.data());
      },
      "Invalid hash 4 for item 1 in table 1: hashes must be below the table range 4.");
  testing::expectError<std::invalid_argument>(
      [&] {
        table.insertConsecutive(1, 0, Labels{9, 0}.data());
      },
      "Invalid hash 9 for item 0 in table 0: hashes must be below the table range 4.");
  // Item 0 had valid hashes in the first call but was not counted, so the whole batch has to be
  // checked before any of it is stored.
  EXPECT_EQ(counters(table), Labels(8, 0));

  const Labels bad = {1, 4};
  const std::string message = "Invalid hash 4 in table 1: hashes must be below the table range 4.";
  LabelSet set;
  Labels counts(4), all;
  testing::expectError<std::invalid_argument>([&] { table.queryUnion(bad.data(), set); }, message);
  testing::expectError<std::invalid_argument>([&] { table.queryAll(bad.data(), all); }, message);
  testing::expectError<std::invalid_argument>([&] { table.queryCounts(bad.data(), counts); },
                                              message);
  testing::expectError<std::invalid_argument>(
      [&] { table.queryAndInsertLabelsIfNotFound(bad.data(), set, 3); }, message);
}

TEST(SampledHashTable, ImpossibleSizesAreRefused) {
  testing::expectError<std::invalid_argument>(
      [] { SampledHashTable(1, 1, 1, kSeed, 0); },
      "Invalid parameter: max_rand must be greater than 0.");
  // 2^40 * 2^40 is 2^80, which wraps to 0 in 64 bits; unchecked, the arrays would be far too small
  // for the stated sizes.
  EXPECT_THROW(SampledHashTable(1ull << 40, 1ull << 40, 1, kSeed, 1), std::length_error);
}

SampledHashTable filledTable() {
  // Chosen to reach the edge cases. Buckets of the first two tables get 4 labels for 2 slots. In
  // the third, squares mod 5 leave buckets 2 and 3 empty and give buckets 1 and 4 eight labels, so
  // the last one meets a count of 7 and wraps round the 7 drawn numbers.
  SampledHashTable table(3, 2, 5, kSeed, 7);
  Labels labels, hashes;
  for (uint32_t i = 0; i < 20; i++) {
    labels.push_back(100 + i);
    hashes.insert(hashes.end(), {i % 5, i * 3 % 5, i * i % 5});
  }
  insertInOrder(table, labels, hashes);
  return table;
}

void expectSameTable(const SampledHashTable& loaded, const SampledHashTable& original) {
  EXPECT_EQ(testing::binaryBytes(loaded), testing::binaryBytes(original));
  for (uint32_t b = 0; b < 5; b++) {
    // Shifting the bucket by one per table lets five queries visit each bucket of each table once.
    Labels query = {b, (b + 1) % 5, (b + 2) % 5};
    EXPECT_EQ(queryAll(loaded, query), queryAll(original, query));
  }
}

TEST(SampledHashTable, ArchiveTreeRoundTrips) {
  SampledHashTable table = filledTable();
  auto tree = table.toArchive();
  EXPECT_EQ(tree->getAs<uint64_t>("num_tables"), 3u);
  EXPECT_EQ(tree->getAs<uint64_t>("reservoir_size"), 2u);
  EXPECT_EQ(tree->getAs<uint64_t>("range"), 5u);
  EXPECT_EQ(tree->getAs<Labels>("data").size(), 30u);
  EXPECT_FALSE(tree->contains("max_rand"));

  std::stringstream bytes;
  ar::serialize(tree, bytes);
  // The binary body carries max_rand, so equal bytes show it came back as
  // the length of gen_rand.
  expectSameTable(*SampledHashTable::fromArchive(*ar::deserialize(bytes)), table);
}

TEST(SampledHashTable, BinaryLayout) {
  SampledHashTable table(1, 1, 2, kSeed, 2);
  insertInOrder(table, {9}, {1});
  std::string bytes = testing::binaryBytes(table);
  // Four 64-bit sizes, then three arrays that each have a 64-bit length and two 32-bit entries: 32
  // + 3 * 16 = 80 bytes.
  ASSERT_EQ(bytes.size(), 4 * 8 + 3 * (8 + 2 * 4));
  // The fifth number is the length of the first array, which directly follows the four sizes. The
  // entries then start at 40, 56 and 72, each 8 bytes past the length before them.
  uint64_t header[5];
  std::memcpy(header, bytes.data(), sizeof(header));
  EXPECT_EQ(std::vector<uint64_t>(header, header + 5), (std::vector<uint64_t>{1, 1, 2, 2, 2}));
  uint32_t arrays[6];
  std::memcpy(arrays, bytes.data() + 40, 8);
  std::memcpy(arrays + 2, bytes.data() + 56, 8);
  std::memcpy(arrays + 4, bytes.data() + 72, 8);
  EXPECT_EQ(Labels(arrays, arrays + 6), (Labels{0, 9, 0, 1, 0, generatorOutput(kSeed, 1)}));
}

TEST(SampledHashTable, BinaryFormsRoundTrip) {
  SampledHashTable table = filledTable();
  std::stringstream stream;
  table.save(stream);
  expectSameTable(*SampledHashTable::load(stream), table);

  // Building the table again from the same seed and labels gives an equal one, so the loaded copy
  // can be compared with the first table.
  std::shared_ptr<HashTable<uint32_t>> pointer = std::make_shared<SampledHashTable>(filledTable());
  std::string bytes = testing::binaryBytes(pointer);
  EXPECT_NE(bytes.find("kestrin::hashtable::SampledHashTable"), std::string::npos);
  auto loaded = std::dynamic_pointer_cast<SampledHashTable>(
      testing::pointerFromBinaryBytes<HashTable<uint32_t>>(bytes));
  ASSERT_NE(loaded, nullptr);
  expectSameTable(*loaded, table);

  std::string path = ::testing::TempDir() + "sampled_hash_table.bin";
  table.save(path);
  expectSameTable(*SampledHashTable::load(path), table);
  // The file is removed first so that loading the same path fails on opening it.
  std::remove(path.c_str());
  testing::expectError<std::runtime_error>([&] { SampledHashTable::load(path); },
                                           "Unable to open input file '" + path + "'");
  testing::expectError<std::runtime_error>([&] { table.save("/nonexistent/dir/t.bin"); },
                                           "Unable to open output file '/nonexistent/dir/t.bin'");
}

TEST(SampledHashTable, StoredArraysMustFitTheStoredSizes) {
  auto tree = filledTable().toArchive();
  testing::expectError<std::runtime_error>(
      [&] { SampledHashTable::fromArchive(*testing::withEntry(tree, "range", ar::u64(6))); },
      "Corrupt sampled hash table: 3 tables of 6 buckets with reservoirs of 2 disagree "
      "with the stored 15 counters and 30 slots.");
  testing::expectError<std::runtime_error>(
      [&] { SampledHashTable::fromArchive(*testing::withEntry(tree, "gen_rand", ar::vecU32({}))); },
      "Corrupt sampled hash table: max_rand is 0 but 0 random numbers are stored; at least "
      "1 is needed.");

  std::string bytes = testing::binaryBytes(filledTable());
  auto loadBytes = [](const std::string& data) {
    std::istringstream stream(data);
    return SampledHashTable::load(stream);
  };
  std::string wrong_max_rand = bytes;
  // Byte 24 is the lowest byte of max_rand, the fourth 64-bit size, and goes from 7 to 8 while
  // gen_rand keeps 7 entries.
  wrong_max_rand[24] = 8;
  testing::expectError<std::runtime_error>(
      [&] { loadBytes(wrong_max_rand); },
      "Corrupt sampled hash table: max_rand is 8 but 7 random numbers are stored; at least "
      "1 is needed.");
  EXPECT_ANY_THROW(loadBytes(bytes.substr(0, bytes.size() - 1)));
}

}  // namespace
}  // namespace kestrin::hashtable
