#include "hashing/LshLabelIndex.h"

#include <gtest/gtest.h>

#include <cereal/types/memory.hpp>

#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "archive/BinaryArchives.h"
#include "common/ArchiveEdits.h"
#include "common/ExpectError.h"
#include "hashing/DWTAHashFunction.h"
#include "hashing/FastSRP.h"
#include "hashing/MinHash.h"
#include "utils/Exceptions.h"

namespace kestrin::hashing {
namespace {

using Labels = std::vector<uint32_t>;
using Scores = std::vector<float>;

// Hashes a sparse vector to its indices, the t-th index in table t (0 past
// the last), and a dense one to its values, so tests choose every bucket.
// Its archive tree holds only a "type" of the test's choosing.
class IndexHash final : public HashFunction {
 public:
  IndexHash(uint32_t num_tables, uint32_t range, std::string type = "index")
      : HashFunction(num_tables, range), _type(std::move(type)) {}

  void hashSparse(const uint32_t* indices, const float*, uint32_t length,
                  uint32_t* output) const final {
    for (uint32_t t = 0; t < numTables(); t++) {
      output[t] = t < length ? indices[t] : 0;
    }
  }

  void hashDense(const float* values, uint32_t dim, uint32_t* output) const final {
    for (uint32_t t = 0; t < numTables(); t++) {
      output[t] = t < dim ? static_cast<uint32_t>(values[t]) : 0;
    }
  }

  std::unique_ptr<HashFunction> copyWithNewSeed() const final {
    return std::make_unique<IndexHash>(numTables(), range(), _type);
  }

  ar::ArchivePtr toArchive() const final {
    auto map = ar::Map::make();
    map->set("type", ar::str(_type));
    return map;
  }

  std::string name() const final { return "Index"; }

 private:
  std::string _type;
};

VornBatch sparseBatch(const std::vector<Labels>& rows) {
  std::vector<VornVector> vectors;
  for (const auto& row : rows) {
    vectors.push_back(VornVector::makeSparseVector(row, Scores(row.size(), 1)));
  }
  return VornBatch(std::move(vectors));
}

// Four tables of four buckets. Against the query {1, 1, 1, 1}, label 2 is
// found in all four tables, 5 and 9 in three each and 7 in none.
std::unique_ptr<LshLabelIndex> countingIndex() {
  auto index = std::make_unique<LshLabelIndex>(std::make_shared<IndexHash>(4, 4), std::nullopt);
  index->addBatch(sparseBatch({{1, 1, 1, 1}, {1, 1, 1, 0}, {0, 1, 1, 1}, {2, 2, 2, 2}}),
                  {2, 5, 9, 7});
  return index;
}

const VornBatch kQuery = sparseBatch({{1, 1, 1, 1}});

TEST(LshLabelIndex, RanksLabelsByHowOftenTheyShareABucket) {
  auto index = countingIndex();
  struct Case {
    uint32_t k;
    bool pad_zeros;
    Labels labels;
    Scores scores;
  };
  const Case cases[] = {
      {2, false, {2, 9}, {1.0f, 0.75f}},
      // Equal counts go to the larger label first.
      {3, false, {2, 9, 5}, {1.0f, 0.75f, 0.75f}},
      {5, false, {2, 9, 5}, {1.0f, 0.75f, 0.75f}},
      {5, true, {2, 9, 5, 0, 0}, {1.0f, 0.75f, 0.75f, 0.0f, 0.0f}},
      {0, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    auto [labels, scores] = index->query(kQuery, c.k, c.pad_zeros);
    EXPECT_EQ(labels, std::vector<Labels>{c.labels});
    EXPECT_EQ(scores, std::vector<Scores>{c.scores});
  }

  // A label held twice in one bucket scores above 1.
  index->addBatch(sparseBatch({{1, 3, 3, 3}}), {2});
  EXPECT_EQ(index->query(kQuery, 1, false).second, std::vector<Scores>{{1.25f}});
}

TEST(LshLabelIndex, EmptyBucketsAndBatches) {
  auto index = countingIndex();
  auto [labels, scores] = index->query(sparseBatch({{3, 3, 3, 3}, {1, 1, 1, 1}}), 2, true);
  EXPECT_EQ(labels, (std::vector<Labels>{{0, 0}, {2, 9}}));
  EXPECT_EQ(scores, (std::vector<Scores>{{0.0f, 0.0f}, {1.0f, 0.75f}}));

  VornBatch empty(std::vector<VornVector>{});
  index->addBatch(empty, {});
  auto [no_labels, no_scores] = index->query(empty, 3, true);
  EXPECT_TRUE(no_labels.empty());
  EXPECT_TRUE(no_scores.empty());
  EXPECT_EQ(index->query(kQuery, 5, false).first, (std::vector<Labels>{{2, 9, 5}}));
}

TEST(LshLabelIndex, HashesDenseAndSparseVectorsApart) {
  LshLabelIndex index(std::make_shared<IndexHash>(2, 8), std::nullopt);
  std::vector<VornVector> vectors;
  vectors.push_back(VornVector::makeDenseVector({6, 5, 4}));
  vectors.push_back(VornVector::makeSparseVector({3, 7}, {0.5f, 0.5f}));
  vectors.emplace_back();
  EXPECT_EQ(index.hashBatch(VornBatch(std::move(vectors))), (Labels{6, 5, 3, 7, 0, 0}));
}

TEST(LshLabelIndex, RefusedBatchesAreCountedButLeaveTheTableUnchanged) {
  auto index = std::make_unique<LshLabelIndex>(std::make_shared<MinHash>(2, 4, 100, 3), 8);
  index->addBatch(sparseBatch({{1, 2}}), {4});
  testing::expectError<std::invalid_argument>(
      [&] {
        index->addBatch(sparseBatch({{1, 2}, {3}}), {1});
      },
      "Batch size and number of labels must match.");

  // MinHash has no dense form; the error leaves the parallel loop intact.
  std::vector<VornVector> vectors;
  vectors.push_back(VornVector::makeSparseVector({1, 2}, {1, 1}));
  vectors.push_back(VornVector::makeDenseVector({1, 2, 3}));
  VornBatch mixed(std::move(vectors));
  EXPECT_THROW(index->addBatch(mixed, {5, 6}), exceptions::NotImplemented);
  EXPECT_THROW(index->query(mixed, 2, false), exceptions::NotImplemented);

  // The count grows by each batch offered before it is checked or hashed.
  EXPECT_EQ(index->toArchive()->getAs<uint64_t>("total_samples_indexed"), 5u);
  EXPECT_EQ(index->query(sparseBatch({{1, 2}}), 5, false).first, std::vector<Labels>{{4}});
}

// Signed projections of no bits per table hash every vector to bucket 0 of
// each table; with no tables nothing is found.
TEST(LshLabelIndex, SignedProjectionsWithoutBitsOrTables) {
  const VornBatch batch = sparseBatch({{1, 2}, {3}, {0, 4}});
  LshLabelIndex no_bits(std::make_shared<FastSRP>(5, 0, 3, 0xFFFFFFFF, 1), 4);
  no_bits.addBatch(batch, {7, 8, 7});
  auto [labels, scores] = no_bits.query(batch, 2, false);
  EXPECT_EQ(labels, std::vector<Labels>(3, Labels{7, 8}));
  EXPECT_EQ(scores, std::vector<Scores>(3, Scores{2.0f, 1.0f}));

  LshLabelIndex no_tables(std::make_shared<FastSRP>(5, 4, 0, 0xFFFFFFFF, 1), 4);
  no_tables.addBatch(batch, {7, 8, 7});
  EXPECT_EQ(no_tables.hashBatch(batch), Labels{});
  auto [none, no_scores] = no_tables.query(batch, 2, true);
  EXPECT_EQ(none, std::vector<Labels>(3, Labels{0, 0}));
  EXPECT_EQ(no_scores, std::vector<Scores>(3, Scores{0.0f, 0.0f}));
}

// Sparse sets over 200 ids, some sharing most of their ids.
std::vector<Labels> sampleSets() {
  std::mt19937 generator(17);
  std::vector<Labels> sets;
  for (int i = 0; i < 60; i++) {
    Labels set;
    for (int j = 0; j < 8; j++) {
      set.push_back(i % 10 * 20 + generator() % 20);
    }
    sets.push_back(set);
  }
  return sets;
}

std::unique_ptr<LshLabelIndex> filledIndex(std::shared_ptr<HashFunction> hash_function) {
  auto index = std::make_unique<LshLabelIndex>(std::move(hash_function), 4);
  std::vector<Labels> sets = sampleSets();
  Labels labels;
  for (uint32_t i = 0; i < sets.size(); i++) {
    labels.push_back(i % 10);
  }
  index->addBatch(sparseBatch(sets), labels);
  return index;
}

void expectSameAnswers(const LshLabelIndex& loaded, const LshLabelIndex& original) {
  VornBatch queries = sparseBatch(sampleSets());
  auto expected = original.query(queries, 3, false);
  EXPECT_EQ(loaded.query(queries, 3, false), expected);
  // The answers are not trivially empty.
  EXPECT_FALSE(expected.first[0].empty());
}

std::unique_ptr<LshLabelIndex> fromTreeBytes(const LshLabelIndex& index) {
  std::stringstream bytes;
  ar::serialize(index.toArchive(), bytes);
  return LshLabelIndex::fromArchive(*ar::deserialize(bytes));
}

// As a holder keeps it: through a unique_ptr.
std::unique_ptr<LshLabelIndex> fromBinaryBytes(const std::unique_ptr<LshLabelIndex>& index) {
  std::stringstream bytes;
  {
    ar::BinaryOutputArchive archive(bytes);
    archive(index);
  }
  std::unique_ptr<LshLabelIndex> loaded;
  ar::BinaryInputArchive archive(bytes);
  archive(loaded);
  return loaded;
}

TEST(LshLabelIndex, SavedFormsAnswerAlike) {
  // DWTA is read back from a tree with a range of 2^(2 * 3) below the
  // table's 2^10; its hashes still fit.
  const std::shared_ptr<HashFunction> functions[] = {
      std::make_shared<MinHash>(2, 6, 50, 5),
      std::make_shared<DWTAHashFunction>(200, 2, 6, 10, 8, std::nullopt, 5)};
  for (const auto& function : functions) {
    SCOPED_TRACE(function->name());
    auto index = filledIndex(function);
    auto from_tree = fromTreeBytes(*index);
    expectSameAnswers(*from_tree, *index);
    EXPECT_EQ(from_tree->toArchive()->getAs<uint64_t>("total_samples_indexed"), 60u);
    expectSameAnswers(*fromBinaryBytes(index), *index);
  }
}

TEST(LshLabelIndex, UnreadableOrUnfitFormsAreRefused) {
  LshLabelIndex upper_case(std::make_shared<IndexHash>(4, 4, "DWTA"), std::nullopt);
  testing::expectError<std::invalid_argument>(
      [&] { LshLabelIndex::fromArchive(*upper_case.toArchive()); },
      "Invalid hash function type 'DWTA'.");

  LshLabelIndex srp_index(std::make_shared<FastSRP>(10, 3, 4, 8, 1), std::nullopt);
  testing::expectError<std::runtime_error>([&] { srp_index.toArchive(); },
                                           "Cannot convert hash function to Archive.");

  auto tree = filledIndex(std::make_shared<MinHash>(2, 6, 50, 5))->toArchive();
  auto other_table = LshLabelIndex(std::make_shared<MinHash>(2, 5, 50, 5), 4).toArchive();
  testing::expectError<std::runtime_error>(
      [&] {
        LshLabelIndex::fromArchive(
            *testing::withEntry(tree, "hashtable", other_table->get("hashtable")));
      },
      "Corrupt LSH label index: a hash function of 6 tables and range 50 does not fit a "
      "hash table of 5 tables and range 50.");

  // The binary body of a unique_ptr holder: a presence byte, the function,
  // the table and the count.
  std::stringstream bytes;
  {
    ar::BinaryOutputArchive archive(bytes);
    archive(uint8_t(1), std::shared_ptr<HashFunction>(std::make_shared<MinHash>(2, 6, 50, 5)),
            std::make_shared<hashtable::VectorHashTable>(6, 40, 4, 1, 10), uint64_t(0));
  }
  std::unique_ptr<LshLabelIndex> loaded;
  ar::BinaryInputArchive archive(bytes);
  testing::expectError<std::runtime_error>(
      [&] { archive(loaded); },
      "Corrupt LSH label index: a hash function of 6 tables and range 50 does not fit a "
      "hash table of 6 tables and range 40.");
}

}  // namespace
}  // namespace kestrin::hashing
