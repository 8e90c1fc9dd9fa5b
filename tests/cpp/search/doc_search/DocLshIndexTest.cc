#include "search/doc_search/DocLshIndex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/BinaryArchives.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "hashing/FastSRP.h"

namespace kestrin::search {
namespace {

// Puts a dense vector into bucket values[t] of table t, so tests choose
// every bucket, and counts the vectors it hashes.
class ChosenBuckets final : public hashing::HashFunction {
 public:
  // Dense inputs need at least num_tables values, since hashDense reads one per table. Values are
  // not checked against the range, which lets a test produce a bucket outside it.
  ChosenBuckets(uint32_t num_tables, uint32_t range) : HashFunction(num_tables, range) {}

  void hashSparse(const uint32_t*, const float*, uint32_t, uint32_t* output) const final {
    _hashed++;
    std::fill_n(output, numTables(), 0u);
  }

  void hashDense(const float* values, uint32_t, uint32_t* output) const final {
    _hashed++;
    for (uint32_t t = 0; t < numTables(); t++) {
      output[t] = static_cast<uint32_t>(values[t]);
    }
  }

  // There is no seed to change, so the copy hashes identically, but its count starts again from
  // zero.
  std::unique_ptr<HashFunction> copyWithNewSeed() const final {
    return std::make_unique<ChosenBuckets>(numTables(), range());
  }

  std::string name() const final { return "ChosenBuckets"; }

  uint32_t hashed() const { return _hashed; }

 private:
  // Mutable because the const hash methods update it, and atomic so that the count stays exact if
  // vectors are hashed in parallel.
  mutable std::atomic<uint32_t> _hashed = 0;
};

std::vector<VornVector> denseVectors(const std::vector<std::vector<float>>& rows) {
  std::vector<VornVector> vectors;
  for (const auto& row : rows) {
    vectors.push_back(VornVector::makeDenseVector(row));
  }
  return vectors;
}

// Reduces raw generator output by hand instead of using a standard distribution, whose results may
// differ between library implementations. Values run from -1 to 1 in steps of 0.001: a draw of
// 2500 leaves 499 and becomes -0.501.
std::vector<VornVector> randomVectors(size_t count, uint32_t dim, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<std::vector<float>> rows(count, std::vector<float>(dim));
  for (auto& row : rows) {
    for (float& value : row) {
      value = static_cast<float>(generator() % 2001) / 1000.0F - 1.0F;
    }
  }
  return denseVectors(rows);
}

// The number of hashes per table goes both to the hash function and to the index, which needs it
// as the degree of the root in its similarity lookup, so the two must match.
DocLshIndex<uint8_t> srpIndex(uint32_t dim, uint32_t hashes_per_table, uint32_t num_tables) {
  return DocLshIndex<uint8_t>(
      std::make_unique<hashing::FastSRP>(dim, hashes_per_table, num_tables, 1u << 31, 7),
      hashes_per_table, 255);
}

TEST(DocLshIndex, SimilarityLookupIsTheRootOfTheCollisionFraction) {
  auto index = srpIndex(16, 8, 16);
  const auto& lookup = index.similarityLookup();
  // A vector can collide in 0 to 16 of the 16 tables, which makes 17 entries.
  ASSERT_EQ(lookup.size(), 17u);
  EXPECT_EQ(lookup[0], 0.0F);
  // Entry i is (i / tables)^(1 / hashes per table). For 8 of 16 tables and 8 hashes that is
  // 0.5^(1/8), about 0.917.
  EXPECT_NEAR(lookup[8], std::pow(0.5, 1.0 / 8), 1e-6);
  EXPECT_NEAR(lookup[8], 0.917F, 1e-3);
  EXPECT_EQ(lookup[16], 1.0F);
}

TEST(DocLshIndex, LowersTheMaximumDocumentSizeToTheLabelType) {
  // The label argument only carries a type into the lambda, and its value is not used. The result
  // is widened so that all label types compare as the same integer type.
  auto make = [](auto label, uint64_t requested) {
    using LabelT = decltype(label);
    DocLshIndex<LabelT> index(std::make_unique<ChosenBuckets>(2, 4), 2, requested);
    return uint64_t(index.maxDocSize());
  };
  EXPECT_EQ(make(uint8_t{}, 1000), 255u);
  // 256 is the first size that no longer fits in 8 bits and would wrap to 0 if it were merely
  // converted.
  EXPECT_EQ(make(uint8_t{}, 256), 255u);
  EXPECT_EQ(make(uint8_t{}, 10), 10u);
  EXPECT_EQ(make(uint16_t{}, 100000), 65535u);
  EXPECT_EQ(make(uint32_t{}, 100000), 100000u);
  // 2^40 exceeds 32 bits as well, so the limit becomes 2^32 - 1.
  EXPECT_EQ(make(uint32_t{}, uint64_t(1) << 40), 4294967295u);
}

TEST(DocLshIndex, KeepsTheFirstMaxDocSizeVectorsButHashesAll) {
  auto hash = std::make_unique<ChosenBuckets>(2, 4);
  // The reference stays valid after the move below, because moving a unique_ptr transfers
  // ownership without relocating the object.
  const ChosenBuckets& counter = *hash;
  DocLshIndex<uint8_t> index(std::move(hash), 2, 1000);
  std::vector<std::vector<float>> rows(300, {1, 2});
  EXPECT_EQ(index.addDocument(denseVectors(rows)), 0u);
  // All 300 vectors are hashed, although the 8-bit labels leave room for only 255 of them in the
  // table.
  EXPECT_EQ(counter.hashed(), 300u);
  EXPECT_EQ(index.table(0).numElements(), 255);
}

TEST(DocLshIndex, TablesCountCollisionsPerBucket) {
  // Two tables of four buckets: vector j of the document sits in bucket
  // rows[j][t] of table t.
  const std::vector<std::vector<float>> rows = {{1, 2}, {1, 3}, {0, 2}};
  // The same rows flattened vector by vector: entry j * 2 + t is the bucket of vector j in table
  // t.
  std::vector<uint32_t> hashes = {1, 2, 1, 3, 0, 2};
  DocLshTable<uint8_t> table(2, 4, 3, hashes.data());
  struct Case {
    std::vector<uint32_t> query;
    std::vector<uint32_t> votes;
  };
  // For query {1, 2}, bucket 1 of table 0 holds vectors 0 and 1, and bucket 2 of table 1 holds
  // vectors 0 and 2, so the votes are {2, 1, 1}. Buckets 3 and 0 of the third query are empty.
  for (const auto& [query, expected] : std::vector<Case>{
           {{1, 2}, {2, 1, 1}},
           {{0, 3}, {0, 1, 1}},
           {{3, 0}, {0, 0, 0}},
           {{0, 2}, {1, 0, 2}},
       }) {
    // The votes start at zero because countVotes adds to the caller's array.
    std::vector<uint32_t> votes(3, 0);
    table.countVotes(query.data(), votes.data());
    EXPECT_EQ(votes, expected);
  }

  DocLshIndex<uint8_t> index(std::make_unique<ChosenBuckets>(2, 4), 2, 255);
  index.addDocument(denseVectors(rows));
  // One collision in two tables, with two hashes per table, gives the square root of 0.5, about
  // 0.707.
  const float half_match = std::exp(std::log(0.5F) * 0.5F);
  auto scores = index.scoreDocuments(denseVectors({{1, 2}, {0, 3}}), {0});
  ASSERT_EQ(scores.size(), 1u);
  // Each query vector contributes its best similarity within the document, and the score is their
  // mean. {1, 2} matches vector 0 in both tables for 1.0, and {0, 3} reaches one vote at best, so
  // the score is about 0.854.
  EXPECT_FLOAT_EQ(scores[0], (1.0F + half_match) / 2);
}

TEST(DocLshIndex, ScoresDocuments) {
  auto index = srpIndex(24, 4, 16);
  auto own = randomVectors(6, 24, 1);
  // A document without vectors still takes an id, so later ids do not shift.
  EXPECT_EQ(index.addDocument({}), 0u);
  EXPECT_EQ(index.addDocument(own), 1u);
  EXPECT_EQ(index.addDocument(randomVectors(5, 24, 2)), 2u);
  EXPECT_EQ(index.table(0).numElements(), 0);

  auto scores = index.scoreDocuments(own, {0, 1, 2});
  EXPECT_EQ(scores[0], 0.0F);
  // Equal vectors hash equally and collide in all 16 tables, so each query vector finds itself
  // with similarity 1.
  EXPECT_EQ(scores[1], 1.0F);
  EXPECT_GT(scores[2], 0.0F);
  EXPECT_LT(scores[2], 1.0F);

  // Scores line up with the requested ids, including their order and repeats, so id 2 is scored at
  // both ends.
  auto repeated = index.scoreDocuments(randomVectors(3, 24, 3), {2, 0, 2});
  ASSERT_EQ(repeated.size(), 3u);
  EXPECT_EQ(repeated[0], repeated[2]);
  EXPECT_EQ(repeated[1], 0.0F);

  // An empty query scores 0 for each requested document, not the NaN that a mean over no vectors
  // would give.
  EXPECT_EQ(index.scoreDocuments({}, {1, 2}), (std::vector<float>{0.0F, 0.0F}));
  // Ids 0 to 2 exist. The valid id 1 comes first, so a single bad id is enough to fail the whole
  // call.
  testing::expectError<std::out_of_range>([&] { index.scoreDocuments(own, {1, 3}); }, "vector");
}

TEST(DocLshIndex, ABucketOutsideTheRangeAddsNothing) {
  DocLshIndex<uint16_t> index(std::make_unique<ChosenBuckets>(2, 4), 2, 255);
  testing::expectError<std::out_of_range>(
      [&] {
        // The first vector is valid, and bucket 4 of the second lies just past the range 0 to 3.
        // The failure must therefore not leave a half-built document behind.
        index.addDocument(denseVectors({{1, 2}, {0, 4}}));
      },
      "vector");
  EXPECT_EQ(index.numDocuments(), 0u);
}

// Saves an index, loads it into a new object and compares scores, limits and lookup. Saving the
// copy again must give identical bytes, which also covers state that the getters do not show.
template <class LabelT>
void expectSameAfterLoading() {
  auto index = std::make_unique<DocLshIndex<LabelT>>(
      std::make_unique<hashing::FastSRP>(12, 3, 8, 1u << 31, 5), 3, 255);
  index->addDocument(randomVectors(4, 12, 4));
  index->addDocument(randomVectors(7, 12, 5));
  const std::string bytes = testing::binaryBytes(index);
  std::istringstream input(bytes);
  ar::BinaryInputArchive archive(input);
  std::unique_ptr<DocLshIndex<LabelT>> copy;
  archive(copy);
  auto query = randomVectors(3, 12, 6);
  EXPECT_EQ(copy->scoreDocuments(query, {0, 1}), index->scoreDocuments(query, {0, 1}));
  EXPECT_EQ(copy->maxDocSize(), 255u);
  EXPECT_EQ(copy->numDocuments(), 2u);
  EXPECT_EQ(copy->similarityLookup(), index->similarityLookup());
  EXPECT_EQ(testing::binaryBytes(copy), bytes);
}

TEST(DocLshIndex, SavesAndLoadsEveryLabelWidth) {
  expectSameAfterLoading<uint8_t>();
  expectSameAfterLoading<uint16_t>();
  expectSameAfterLoading<uint32_t>();
}

TEST(DocLshIndex, RefusesTablesThatWouldIndexOutsideThemselves) {
  // One table of two buckets; the document's data ends with its offsets
  // [0, x, 2] and its two labels, followed by the lookup's count and two
  // floats.
  auto index = std::make_unique<DocLshIndex<uint8_t>>(
      std::make_unique<hashing::FastSRP>(4, 1, 1, 2, 3), 1, 255);
  index->addDocument(randomVectors(2, 4, 8));
  const std::string bytes = testing::binaryBytes(index);
  // Counting back from the end, the lookup takes 16 bytes, an 8-byte count and two 4-byte floats,
  // and the two one-byte labels stand before it. The three one-byte offsets fill labels - 3 to
  // labels - 1.
  const size_t labels = bytes.size() - 16 - 2;
  const std::string labels_once =
      "Corrupt document LSH table: table 0 must hold each label below num_elements once.";
  const std::string offsets =
      "Corrupt document LSH table: the offsets of table 0 must rise from 0 "
      "to num_elements.";
  struct Case {
    size_t position;
    char value;
    std::string message;
  };
  for (const auto& [position, value, message] : std::vector<Case>{
           {labels, bytes[labels + 1], labels_once},  // a label twice
           {labels, 2, labels_once},                  // a label past the document
           {labels - 3, 1, offsets},                  // offsets not starting at 0
           {labels - 2, 3, offsets},                  // offsets falling
           {labels - 1, 1, offsets},                  // offsets not ending at num_elements
       }) {
    std::string damaged = bytes;
    damaged[position] = value;
    testing::expectError<std::runtime_error>(
        [&] {
          std::istringstream input(damaged);
          ar::BinaryInputArchive archive(input);
          std::unique_ptr<DocLshIndex<uint8_t>> copy;
          archive(copy);
        },
        message);
  }
}

}  // namespace
}  // namespace kestrin::search
