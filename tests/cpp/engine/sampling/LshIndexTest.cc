/*
 * Checks an LSH-backed neuron index from its start mixing and shuffle through queries, builds,
 * autotuning and both saved forms. A query writes the labels first, then candidates from the
 * buckets its hashes select, then tops up from the shuffled neurons, and the helpers rebuild that
 * order independently so that exact outputs can be compared. Most query tests use a hash function
 * whose values follow from the input's first entry, which lets them fill chosen buckets by hand.
 * The index shares its hash table with the test through a pointer, so a test can read what a query
 * or build stored. The saving tests all start from one built index and compare the choices made
 * before and after.
 */
#include "archive/BinaryArchives.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ArchiveEdits.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "engine/NeuronIndexTesting.h"
#include "engine/sampling/DWTASamplingConfig.h"
#include "engine/sampling/FastSRPSamplingConfig.h"
#include "engine/sampling/LshIndex.h"
#include "engine/sampling/NeuronOrder.h"
#include "hashing/DWTAHashFunction.h"
#include "hashing/FastSRP.h"
#include "hashing/MinHash.h"
#include "hashtable/SampledHashTable.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::vorn {
namespace {

using hashtable::SampledHashTable;
using kestrin::testing::expectError;
using testing::labelVector;
using testing::OffsetHash;
using testing::queryIds;

constexpr uint32_t kDim = 20;
constexpr uint32_t kTables = 3;
constexpr uint32_t kRange = 8;

// The reservoir size comes last here but second in the table's constructor. It bounds how many ids
// a bucket keeps, so tests that count stored ids pass one large enough that nothing is displaced.
std::shared_ptr<SampledHashTable> emptyTable(uint32_t tables = kTables, uint32_t range = kRange,
                                             uint32_t reservoir = 4) {
  return std::make_shared<SampledHashTable>(tables, reservoir, range, 17, 100);
}

// Hashes {v, v + 1, v + 2} mod 8 for an input whose first value is v.
LshIndex offsetIndex(std::shared_ptr<SampledHashTable> table = emptyTable()) {
  return LshIndex(kDim, std::make_shared<OffsetHash>(kTables, kRange), std::move(table));
}

// Only the first value steers the offset hash; the second merely gives the vector another entry.
VornVector denseInput(float first) { return VornVector::makeDenseVector({first, 0.5F}); }

// Labels, then the walk of the shuffled neurons from `start`, passing over
// ids already taken, until n ids are chosen.
std::vector<uint32_t> labelsThenWalk(const LshIndex& index, std::vector<uint32_t> labels,
                                     size_t start, size_t n) {
  // Needs n to be no more than the labels plus the neurons that are not labels, because otherwise
  // the loop never ends. Checking against the labels alone is enough: the neurons are a
  // permutation, so the walk meets no id twice within one lap.
  std::vector<uint32_t> expected = labels;
  const auto& neurons = index.randNeurons();
  // The position wraps at the end of the shuffle: with 20 neurons and a start of 18 it visits 18,
  // 19, 0, 1 and so on.
  for (size_t p = start; expected.size() < n; p = (p + 1) % neurons.size()) {
    if (std::find(labels.begin(), labels.end(), neurons[p]) == labels.end()) {
      expected.push_back(neurons[p]);
    }
  }
  return expected;
}

// Zero stays zero because shifts, xors and products all keep it, which is what lets a first hash
// of 0 start at position 0. The value for 1 is recomputed step by step in 32-bit unsigned
// arithmetic, where the products wrap modulo 2^32.
TEST(MixStart, MixesWithTheGivenConstants) {
  EXPECT_EQ(mixStart(0), 0U);
  uint32_t x = 1;
  x = (x ^ (x >> 16)) * 0x45d9f3bU;
  x = (x ^ (x >> 16)) * 0x45d9f3bU;
  // The last step is a shift and xor without a third product.
  EXPECT_EQ(mixStart(1), x ^ (x >> 16));
  EXPECT_EQ(mixStart(0x3f800000) % 10, 0U);
}

TEST(LshIndex, ShufflesEveryNeuronOnce) {
  LshIndex index = offsetIndex();
  // Sorts a copy, since the index's own order must stay as it is. Position i holding i for all 20
  // positions means that no neuron is missing or repeated.
  std::vector<uint32_t> sorted = index.randNeurons();
  std::sort(sorted.begin(), sorted.end());
  for (uint32_t i = 0; i < kDim; i++) {
    EXPECT_EQ(sorted[i], i);
  }
}

TEST(LshIndex, UnbuiltIndexGivesLabelsThenTheTopUpWalk) {
  LshIndex index = offsetIndex();
  VornVector five = denseInput(5.0F);
  // An input of 5 has 5 as its first hash, and that hash, mixed and reduced modulo the 20 neurons,
  // is where the walk begins.
  size_t start = mixStart(5) % kDim;

  VornVector labels = labelVector({7, 3});
  EXPECT_EQ(queryIds(index, five, 6, &labels), labelsThenWalk(index, {7, 3}, start, 6));

  // A first hash of 0 starts the walk at the first shuffled neuron.
  EXPECT_EQ(queryIds(index, denseInput(0.0F), 3), labelsThenWalk(index, {}, 0, 3));

  // Labels beyond the output are cut; a repeated label is written twice.
  VornVector many = labelVector({4, 9, 1, 2});
  EXPECT_EQ(queryIds(index, five, 2, &many), (std::vector<uint32_t>{4, 9}));
  VornVector repeated = labelVector({4, 4, 9});
  // Five positions take the labels 4, 4, 9 and two walked neurons. The helper yields 4, 9 and
  // those two, and the insertion then puts the second 4 in front.
  std::vector<uint32_t> expected = labelsThenWalk(index, {4, 9}, start, 4);
  expected.insert(expected.begin(), 4);
  EXPECT_EQ(queryIds(index, five, 5, &repeated), expected);

  // Dense and empty label vectors are ignored.
  VornVector dense_labels = VornVector::makeDenseVector({1.0F, 0.0F});
  VornVector no_labels = labelVector({});
  for (const VornVector* ignored : {&dense_labels, &no_labels}) {
    EXPECT_EQ(queryIds(index, five, 4, ignored), labelsThenWalk(index, {}, start, 4));
  }
}

TEST(LshIndex, BucketCandidatesFillTheOutputOnceEach) {
  // A reservoir of 16 keeps all ten neurons in each bucket, so the buckets alone can fill the five
  // positions left after the label.
  auto table = emptyTable(kTables, kRange, 16);
  // Neurons 10 .. 19 in the buckets an input of 5 meets in every table.
  std::vector<uint32_t> neurons;
  std::vector<uint32_t> hashes;
  for (uint32_t id = 10; id < 20; id++) {
    neurons.push_back(id);
    // Each neuron contributes one hash per table, laid out neuron by neuron, so the array is three
    // times as long as the list of ids.
    hashes.insert(hashes.end(), {5, 6, 7});
  }
  table->insert(neurons.size(), neurons.data(), hashes.data());
  LshIndex index = offsetIndex(table);

  VornVector labels = labelVector({2});
  std::vector<uint32_t> ids = queryIds(index, denseInput(5.0F), 6, &labels);
  EXPECT_EQ(ids[0], 2U);
  // Which five of the ten candidates are chosen is left open, so only their number and range are
  // checked. Five distinct values in five positions rule out repeats, although every neuron sits
  // in three buckets.
  std::set<uint32_t> candidates(ids.begin() + 1, ids.end());
  EXPECT_EQ(candidates.size(), 5U);
  for (uint32_t id : candidates) {
    // The table holds nothing below 10, so a smaller id here could only have come from the top-up
    // walk.
    EXPECT_GE(id, 10U);
  }
}

size_t heapBytesInUse() {
  // Adds the bytes in use inside the allocator's arenas to those in separately mapped blocks.
  // Large allocations usually go to the latter, so the first count alone could miss them.
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A query's set, hashes and candidates are its own: a label near 2^32, or
// buckets holding many candidates, leave no memory with the thread.
TEST(LshIndex, QueryKeepsNoMemory) {
  // One bucket of 32768 ids of 4 bytes takes 131072 bytes, twice the growth allowed below, so a
  // candidate buffer kept after the query would show up.
  constexpr uint32_t kCopies = 1 << 15;
  auto table = emptyTable(kTables, kRange, kCopies);
  std::vector<uint32_t> neurons(kCopies);
  std::vector<uint32_t> hashes;
  for (uint32_t i = 0; i < kCopies; i++) {
    // Only 20 distinct neurons occur, so each bucket is long but full of repeats.
    neurons[i] = i % kDim;
    hashes.insert(hashes.end(), {5, 6, 7});
  }
  table->insert(kCopies, neurons.data(), hashes.data());
  LshIndex index = offsetIndex(table);
  VornVector far_label = labelVector({0xFFFFFFF0});
  VornVector input = denseInput(5.0F);

  // The plain mode has to come first, because the loop switches inserting on and does not switch
  // it off again.
  for (bool insert_labels : {false, true}) {
    SCOPED_TRACE(insert_labels);
    if (insert_labels) {
      index.insertLabelsIfNotFound();
    }
    size_t before = heapBytesInUse();
    std::vector<uint32_t> ids = queryIds(index, input, 4, &far_label);
    EXPECT_EQ(ids[0], 0xFFFFFFF0);
    // The returned ids are still alive at this point; the allowance of 64 KiB leaves room for them
    // and for small allocator overhead.
    EXPECT_LT(heapBytesInUse(), before + 65536);
  }
}

// Gathers the bucket that each table holds under its own hash and counts the id in all of them.
// The hashes must therefore supply one entry per table, and an id stored once in every bucket
// counts as the number of tables.
uint32_t occurrences(const SampledHashTable& table, std::vector<uint32_t> hashes, uint32_t id) {
  std::vector<uint32_t> found;
  table.queryAll(hashes.data(), found);
  return static_cast<uint32_t>(std::count(found.begin(), found.end(), id));
}

TEST(LshIndex, InsertModeStoresTheLabelsItDidNotTake) {
  // By the end each of the three buckets holds seven ids: 10, 11, 3, 12, 13, 14 and 15. A
  // reservoir of 8 has room for them all, so the exact counts below do not depend on which ids a
  // full bucket would keep.
  auto table = emptyTable(kTables, kRange, 8);
  std::vector<uint32_t> neurons = {10, 11};
  std::vector<uint32_t> hashes = {5, 6, 7, 5, 6, 7};
  table->insert(2, neurons.data(), hashes.data());
  LshIndex index = offsetIndex(table);
  index.insertLabelsIfNotFound();
  EXPECT_TRUE(index.insertsLabelsWhenNotFound());

  // A budget of 4 - 2 labels takes the first table's bucket, 10 and 11; only
  // label 3 was not among them.
  VornVector labels = labelVector({10, 3});
  std::vector<uint32_t> ids = queryIds(index, denseInput(5.0F), 4, &labels);
  // The fourth id comes from the top-up walk and depends on the shuffle, so only the first three
  // are compared.
  EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.begin() + 3),
            (std::vector<uint32_t>{10, 3, 11}));
  EXPECT_EQ(occurrences(*table, {5, 6, 7}, 3), 3U);
  // Still one copy per table: label 10 was among the candidates taken, so it was not stored again.
  EXPECT_EQ(occurrences(*table, {5, 6, 7}, 10), 3U);

  // With as many labels as positions nothing is taken, so every label goes
  // into every table.
  VornVector full = labelVector({12, 13});
  EXPECT_EQ(queryIds(index, denseInput(5.0F), 2, &full), (std::vector<uint32_t>{12, 13}));
  EXPECT_EQ(occurrences(*table, {5, 6, 7}, 12), 3U);
  EXPECT_EQ(occurrences(*table, {5, 6, 7}, 13), 3U);

  // With more labels than positions the budget wraps round: every bucket is
  // taken whole, so 10 is found and only 14 and 15 are stored.
  VornVector more = labelVector({10, 14, 15});
  EXPECT_EQ(queryIds(index, denseInput(5.0F), 2, &more), (std::vector<uint32_t>{10, 14}));
  EXPECT_EQ(occurrences(*table, {5, 6, 7}, 10), 3U);
  EXPECT_EQ(occurrences(*table, {5, 6, 7}, 14), 3U);
  EXPECT_EQ(occurrences(*table, {5, 6, 7}, 15), 3U);
}

// Gives a row-major matrix of values from -5.00 to 4.99 in steps of 0.01. The generator's sequence
// is fixed by the standard, so a seed names the same weights on every platform. The product is
// widened before multiplying so that it cannot wrap at 32 bits.
std::vector<float> randomWeights(uint32_t rows, uint32_t cols, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<float> weights(size_t(rows) * cols);
  for (float& weight : weights) {
    weight = static_cast<float>(generator() % 1000) / 100.0F - 5.0F;
  }
  return weights;
}

TEST(LshIndex, BuildPutsEveryRowInItsOwnBuckets) {
  constexpr uint32_t kRows = 30;
  constexpr uint32_t kCols = 16;
  auto hash_fn = std::make_shared<hashing::DWTAHashFunction>(kCols, 2, 4, 6, 8, std::nullopt, 9);
  // The table has to agree with the hash function: 4 tables, and a range of 64 for hashes of 6
  // bits. A reservoir of 32 exceeds the 30 rows, so no row is lost even if all of them share a
  // bucket.
  auto table = std::make_shared<SampledHashTable>(4, 32, 64, 3, 100);
  LshIndex index(kRows, hash_fn, table);
  std::vector<uint32_t> shuffle = index.randNeurons();
  std::vector<float> weights = randomWeights(kRows, kCols, 1);

  // Both passes refill the same table object and keep the shuffle; only the pass with a new seed
  // replaces the hash function.
  for (bool new_seed : {false, true}) {
    index.buildIndex(weights, kRows, new_seed);
    EXPECT_EQ(index.hashFn() == hash_fn, !new_seed);
    EXPECT_EQ(index.hashTable(), table);
    EXPECT_EQ(index.randNeurons(), shuffle);
    for (uint32_t row = 0; row < kRows; row++) {
      std::vector<uint32_t> hashes(4);
      // Hashes with the function the index holds now, not with the one it was given, since after a
      // new seed the rows lie in the new function's buckets.
      index.hashFn()->hashDense(weights.data() + row * kCols, kCols, hashes.data());
      EXPECT_EQ(occurrences(*table, hashes, row), 4U) << row;
    }
  }
}

// Signed projections of no bits per table put every neuron in the one
// bucket of each table; with no tables a build stores nothing and a query
// fails.
TEST(LshIndex, FastSRPWithoutBitsOrTables) {
  constexpr uint32_t kRows = 12;
  constexpr uint32_t kCols = 16;
  const std::vector<float> weights = randomWeights(kRows, kCols, 4);
  const VornVector input = VornVector::makeDenseVector(std::vector<float>(kCols, 1.0F));

  auto no_bits = std::dynamic_pointer_cast<LshIndex>(
      FastSRPSamplingConfig(3, 0, 32).makeNeuronIndex(kRows, kCols));
  ASSERT_NE(no_bits, nullptr);
  // No bits leave a range of 2^0 = 1, so 0 is the only possible hash in each table.
  EXPECT_EQ(no_bits->hashTable()->range(), 1U);
  no_bits->buildIndex(weights, kRows, false);
  for (uint32_t row = 0; row < kRows; row++) {
    EXPECT_EQ(occurrences(*no_bits->hashTable(), {0, 0, 0}, row), 3U) << row;
  }
  std::vector<uint32_t> ids = queryIds(*no_bits, input, kRows);
  // As many positions as rows: all 12 must appear, each once, although every table offers the same
  // ones.
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), kRows);

  auto no_tables = std::dynamic_pointer_cast<LshIndex>(
      FastSRPSamplingConfig(0, 4, 32).makeNeuronIndex(kRows, kCols));
  ASSERT_NE(no_tables, nullptr);
  no_tables->buildIndex(weights, kRows, true);
  EXPECT_EQ(no_tables->hashTable()->maxElement(), 0U);
  EXPECT_THROW(queryIds(*no_tables, input, 4), std::out_of_range);
}

TEST(LshIndex, AutotuneSwapsInAnEmptyTable) {
  auto config = std::make_shared<DWTASamplingConfig>(4, 2, 6, 8, 32, std::nullopt);
  auto index = std::dynamic_pointer_cast<LshIndex>(config->makeNeuronIndex(1000, 16));
  index->buildIndex(randomWeights(1000, 16, 2), 1000, false);
  // Switched on before the autotuning so that the check at the end shows the setting survives it.
  index->insertLabelsIfNotFound();
  std::vector<uint32_t> shuffle = index->randNeurons();

  index->autotuneForNewSparsity(1000, 16, 0.05F, false);
  // The expected sizes come from the same autotuning function, so this test follows its choices
  // instead of fixing numbers of its own.
  auto expected = DWTASamplingConfig::autotune(1000, 0.05F, false);
  EXPECT_EQ(index->hashFn()->numTables(), expected->numTables());
  EXPECT_EQ(index->hashTable()->range(), uint64_t{1} << expected->rangePow());
  EXPECT_EQ(index->hashTable()->reservoirSize(), expected->reservoirSize());
  // The index was built with 1000 neurons, so a largest element of 0 shows that those entries are
  // gone. The caller has to build again before buckets can supply candidates.
  EXPECT_EQ(index->hashTable()->maxElement(), 0U);
  EXPECT_EQ(index->randNeurons(), shuffle);
  EXPECT_TRUE(index->insertsLabelsWhenNotFound());
}

TEST(LshIndex, Summaries) {
  std::ostringstream dwta;
  // The range and reservoir size in the text are those of the table, 64 and 5, while the function
  // supplies the permutations, bin size and hashes per table.
  LshIndex(10, std::make_shared<hashing::DWTAHashFunction>(16, 2, 4, 6, 8, 3, 1),
           emptyTable(4, 64, 5))
      .summarize(dwta);
  EXPECT_EQ(dwta.str(),
            "hash_function=DWTA, permutations= 3, binsize= 8, hashes_per_table= 2, "
            "num_tables=4, range=64, reservoir_size=5");

  std::ostringstream srp;
  LshIndex(10, std::make_shared<hashing::FastSRP>(16, 3, 4, UINT32_MAX, 1), emptyTable(4, 8, 5))
      .summarize(srp);
  EXPECT_EQ(srp.str(), "hash_function=FastSRP, num_tables=4, range=8, reservoir_size=5");
}

TEST(LshIndex, RefusesFunctionsAndTablesThatDisagree) {
  auto refuse = [](uint32_t fn_tables, uint32_t fn_range, uint32_t table_tables,
                   uint32_t table_range) {
    EXPECT_THROW(LshIndex(10, std::make_shared<OffsetHash>(fn_tables, fn_range),
                          emptyTable(table_tables, table_range)),
                 std::invalid_argument);
  };
  // First the numbers of tables differ, 3 against 2; then the function's range of 16 exceeds the
  // table's 8, so some hashes would have no bucket.
  refuse(3, 8, 2, 8);
  refuse(3, 16, 3, 8);
  EXPECT_THROW(LshIndex(10, nullptr, emptyTable()), std::invalid_argument);
  // Hashes below a wider table's range are fine.
  EXPECT_NO_THROW(LshIndex(10, std::make_shared<OffsetHash>(3, 4), emptyTable(3, 8)));
}

// Only the top-up reads the first hash: labels that fill the output need
// none.
TEST(LshIndex, QueryWithoutTablesFailsOnlyWhenItTopsUp) {
  LshIndex index(10, std::make_shared<OffsetHash>(0, 8), emptyTable(0, 8));
  VornVector labels = labelVector({7, 3});
  EXPECT_EQ(queryIds(index, denseInput(1.0F), 2, &labels), (std::vector<uint32_t>{7, 3}));
  // Three positions for two labels leave one to top up, which needs a first hash that does not
  // exist here.
  expectError<std::out_of_range>([&] { queryIds(index, denseInput(1.0F), 3, &labels); }, "vector");
  expectError<std::out_of_range>([&] { queryIds(index, denseInput(1.0F), 2); }, "vector");
}

// Passes the tree through its serialized bytes, so that a test sees what survives writing and
// reading and not merely the tree in memory.
ar::ArchivePtr written(const ar::ArchivePtr& archive) {
  std::stringstream stream;
  ar::serialize(archive, stream);
  return ar::deserialize(stream);
}

std::shared_ptr<LshIndex> builtDwtaIndex() {
  // The global generator is seeded before the index is made, so that anything drawn from it on the
  // way starts from a fixed state.
  set_seed(13);
  auto config = std::make_shared<DWTASamplingConfig>(4, 2, 6, 8, 8, std::nullopt);
  auto index = std::dynamic_pointer_cast<LshIndex>(config->makeNeuronIndex(50, 16));
  index->buildIndex(randomWeights(50, 16, 4), 50, false);
  // Turned on so that the saved forms have a setting other than the default to carry over.
  index->insertLabelsIfNotFound();
  return index;
}

// Compares choices as sets, so the order within an output may differ. The queries pass no labels,
// so an index in insert mode has nothing to store and its table does not change between rows.
void expectSameChoices(const NeuronIndex& a, const NeuronIndex& b) {
  std::vector<float> weights = randomWeights(5, 16, 8);
  for (uint32_t row = 0; row < 5; row++) {
    std::vector<float> input(weights.begin() + row * 16, weights.begin() + (row + 1) * 16);
    VornVector vector = VornVector::makeDenseVector(input);
    auto a_ids = queryIds(a, vector, 10);
    auto b_ids = queryIds(b, vector, 10);
    EXPECT_EQ(std::set<uint32_t>(a_ids.begin(), a_ids.end()),
              std::set<uint32_t>(b_ids.begin(), b_ids.end()));
  }
}

TEST(LshIndex, ArchiveTreeRoundTrip) {
  auto index = builtDwtaIndex();
  ar::ArchivePtr tree = written(index->toArchive());
  EXPECT_EQ(tree->getAs<std::string>("type"), "lsh_index");
  auto loaded = std::dynamic_pointer_cast<LshIndex>(NeuronIndex::fromArchive(*tree));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->randNeurons(), index->randNeurons());
  EXPECT_TRUE(loaded->insertsLabelsWhenNotFound());
  EXPECT_EQ(loaded->hashTable()->maxElement(), index->hashTable()->maxElement());
  expectSameChoices(*index, *loaded);
}

TEST(LshIndex, TreesThatCannotBeReadBackAreRefused) {
  LshIndex minhash(10, std::make_shared<hashing::MinHash>(2, 3, 8, 1), emptyTable(3, 8));
  // The two refusals differ: a MinHash is rejected by its type name, whereas a FastSRP fails
  // because it cannot be turned into an archive.
  expectError<std::invalid_argument>([&] { minhash.toArchive(); },
                                     "Unsupported hash function type 'minhash'.");
  LshIndex srp(10, std::make_shared<hashing::FastSRP>(16, 3, 4, UINT32_MAX, 1), emptyTable(4, 8));
  expectError<std::runtime_error>([&] { srp.toArchive(); },
                                  "Cannot convert hash function to Archive.");

  ar::ArchivePtr tree = builtDwtaIndex()->toArchive();
  ar::ArchivePtr other_hash =
      kestrin::testing::withEntry(tree->get("hash_fn"), "type", ar::str("srp"));
  expectError<std::invalid_argument>(
      [&] { LshIndex::fromArchive(*kestrin::testing::withEntry(tree, "hash_fn", other_hash)); },
      "Unsupported hash function type 'srp'.");
  expectError<std::runtime_error>(
      [&] {
        // Two entries allow only the neurons 0 and 1, so 5 is out of range.
        LshIndex::fromArchive(
            *kestrin::testing::withEntry(tree, "rand_neurons", ar::vecU32({0, 5})));
      },
      "Corrupt archive: a neuron index lists neuron 5 among only 2 neurons.");
  expectError<std::runtime_error>(
      [&] {
        // This list is a valid shuffle of two neurons, so reading gets as far as the comparison
        // with the table, which was built from 50 rows and holds neurons up to 49.
        LshIndex::fromArchive(
            *kestrin::testing::withEntry(tree, "rand_neurons", ar::vecU32({1, 0})));
      },
      "Corrupt archive: an LSH index of 2 neurons has neuron 49 in its hash table.");
}

// An index saved as none and an unknown type both come back as null, so the result does not tell a
// caller which of the two it met.
TEST(NeuronIndex, FromArchiveByTypeWord) {
  auto none = ar::Map::make();
  none->set("type", ar::str("none"));
  EXPECT_EQ(NeuronIndex::fromArchive(*none), nullptr);

  auto bogus = ar::Map::make();
  bogus->set("type", ar::str("bogus"));
  EXPECT_EQ(NeuronIndex::fromArchive(*bogus), nullptr);
}

std::string littleEndian(uint32_t value) {
  std::string bytes(4, '\0');
  // Copies the bytes as they lie in memory; on a little-endian machine 0x40000000 becomes 00 00 00
  // 40.
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

TEST(LshIndex, LegacyBinaryForm) {
  // Held through the base pointer type on purpose: the concrete class name is written because the
  // declared type differs from the real one, and the reader below must name the same base type.
  NeuronIndexPtr index = builtDwtaIndex();
  std::string bytes = kestrin::testing::binaryBytes(index);
  EXPECT_NE(bytes.find("kestrin::vorn::nn::LshIndex"), std::string::npos);
  EXPECT_NE(bytes.find("kestrin::hashing::DWTAHashFunction"), std::string::npos);
  // The table is of its declared type, so it carries a marker and no name.
  EXPECT_NE(bytes.find(littleEndian(0x40000000)), std::string::npos);
  EXPECT_EQ(bytes.find("SampledHashTable"), std::string::npos);

  auto loaded = kestrin::testing::pointerFromBinaryBytes<NeuronIndex>(bytes);
  auto lsh = std::dynamic_pointer_cast<LshIndex>(loaded);
  ASSERT_NE(lsh, nullptr);
  EXPECT_TRUE(lsh->insertsLabelsWhenNotFound());
  expectSameChoices(*index, *loaded);
  // Writing the loaded index again must give identical bytes, which also covers state that the
  // queries do not reveal.
  EXPECT_EQ(kestrin::testing::binaryBytes(loaded), bytes);
}

}  // namespace
}  // namespace kestrin::vorn
