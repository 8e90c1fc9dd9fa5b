/*
 * Checks how rows of bucket scores become labels, hashes and counts, using a tiny index of 8
 * buckets whose results can be worked out by hand. A label's score is the mean of the row's values
 * in all of its buckets. Decoding finds candidate labels through the best non-empty buckets, while
 * scoring takes the candidates from the caller. The tests build dense or sparse rows as tensors,
 * pass them with an index to the free functions, and compare labels exactly and scores within
 * 1e-6.
 */
#include "automl/pax/mach/MachDecoding.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/ExpectError.h"

namespace kestrin::automl::pax {
namespace {

using dataset::mach::MachIndex;
using kestrin::testing::expectError;
using Buckets = std::vector<uint32_t>;

constexpr uint32_t kBuckets = 8;

// Labels 0, 1 and 2 in buckets {0, 1}, {2, 3} and {4, 5}; 6 and 7 empty.
MachIndex threeLabels() {
  return MachIndex(MachIndex::EntityToHashes{{0, {0, 1}}, {1, {2, 3}}, {2, {4, 5}}}, kBuckets, 2);
}

// Each row must list kBuckets values, since the tensor is converted with that width.
vorn::TensorPtr denseRows(std::vector<std::vector<float>> rows) {
  std::vector<VornVector> vectors;
  for (const auto& row : rows) {
    vectors.push_back(VornVector::makeDenseVector(row));
  }
  return vorn::Tensor::convert(VornBatch(std::move(vectors)), kBuckets);
}

// Row 0 prefers label 0, then bucket 7 (empty), then label 2; row 1 label 1.
vorn::TensorPtr twoRows() {
  return denseRows({{0.9F, 0.7F, 0.1F, 0.2F, 0.0F, 0.3F, 0.0F, 0.8F},
                    {0.0F, 0.1F, 0.6F, 0.8F, 0.2F, 0.0F, 0.0F, 0.0F}});
}

TEST(MachDecoding, DecodesTheLabelsOfTheBestNonEmptyBuckets) {
  MachIndex index = threeLabels();
  // Label 0 scores (0.9 + 0.7) / 2 = 0.8 in row 0 and label 1 scores (0.6 + 0.8) / 2 = 0.7 in row
  // 1. With three buckets row 1 also reaches bucket 4, which brings in label 2 at (0.2 + 0) / 2 =
  // 0.1. A top_k of 0 still gives one empty list per row.
  struct Case {
    uint32_t top_k;
    uint32_t num_buckets_to_eval;
    std::vector<ScoredLabels> expected;
  };
  const std::vector<Case> cases = {
      // Buckets 0 and 1 only: label 0 alone, the empty bucket 7 never counts.
      {5, 2, {{{0, 0.8}}, {{1, 0.7}}}},
      // Buckets 0, 1 and 5: label 2 joins with (0 + 0.3) / 2.
      {5, 3, {{{0, 0.8}, {2, 0.15}}, {{1, 0.7}, {2, 0.1}}}},
      {1, 3, {{{0, 0.8}}, {{1, 0.7}}}},
      {0, 3, {{}, {}}},
  };
  for (const Case& c : cases) {
    auto decoded = decodeRows(*twoRows(), index, c.top_k, c.num_buckets_to_eval);
    ASSERT_EQ(decoded.size(), c.expected.size());
    for (size_t row = 0; row < decoded.size(); row++) {
      ASSERT_EQ(decoded[row].size(), c.expected[row].size()) << row;
      for (size_t i = 0; i < decoded[row].size(); i++) {
        EXPECT_EQ(decoded[row][i].first, c.expected[row][i].first);
        EXPECT_NEAR(decoded[row][i].second, c.expected[row][i].second, 1e-6);
      }
    }
  }

  // An index without labels has no non-empty bucket to evaluate, so each row decodes to an empty
  // list, even when 25 buckets are asked for and only 8 exist.
  MachIndex empty(kBuckets, 2, 0);
  EXPECT_EQ(decodeRows(*twoRows(), empty, 5, 25), (std::vector<ScoredLabels>{{}, {}}));
}

TEST(MachDecoding, ASparseRowCountsItsMissingBucketsAsZero) {
  MachIndex index = threeLabels();
  std::vector<VornVector> vectors;
  // Only buckets 4 and 0 are stored, and not in ascending order. Labels 2 and 0 each have one
  // stored and one missing bucket, so they score (0.6 + 0) / 2 = 0.3 and (0.2 + 0) / 2 = 0.1;
  // dividing by the stored buckets alone would double both.
  vectors.push_back(VornVector::makeSparseVector({4, 0}, {0.6F, 0.2F}));
  auto output = vorn::Tensor::convert(VornBatch(std::move(vectors)), kBuckets);
  auto decoded = decodeRows(*output, index, 5, 2);
  ASSERT_EQ(decoded.size(), 1U);
  ASSERT_EQ(decoded[0].size(), 2U);
  EXPECT_EQ(decoded[0][0].first, 2U);
  EXPECT_NEAR(decoded[0][0].second, 0.3, 1e-6);
  EXPECT_EQ(decoded[0][1].first, 0U);
  EXPECT_NEAR(decoded[0][1].second, 0.1, 1e-6);
}

TEST(MachDecoding, ManyRowsDecodeAsEachRowAlone) {
  MachIndex index = threeLabels();
  std::vector<std::vector<float>> rows;
  for (uint32_t r = 0; r < 64; r++) {
    std::vector<float> row(kBuckets, 0.0F);
    // The single peak alternates between bucket 0 for even r and bucket 3 for odd r, so
    // neighbouring rows have different answers and a mix-up between rows shows.
    row[(r * 3) % 6] = 1.0F;
    rows.push_back(row);
  }
  auto decoded = decodeRows(*denseRows(rows), index, 1, 1);
  for (uint32_t r = 0; r < 64; r++) {
    ASSERT_EQ(decoded[r].size(), 1U);
    // Label n holds buckets 2n and 2n + 1, so halving the peak's bucket gives the label: bucket 3
    // belongs to label 1.
    EXPECT_EQ(decoded[r][0].first, ((r * 3) % 6) / 2) << r;
  }
}

TEST(MachDecoding, ScoresExactlyTheCandidatesOfEachRow) {
  MachIndex index = threeLabels();
  // Label 2's buckets are not among row 0's best, yet it is scored.
  auto scored = scoreRows(*twoRows(), index, {{2, 0}, {1}}, std::nullopt);
  ASSERT_EQ(scored.size(), 2U);
  ASSERT_EQ(scored[0].size(), 2U);
  // The candidates were given as 2, 0 but come back best first: label 0 with 0.8, then label 2
  // with 0.15.
  EXPECT_EQ(scored[0][0].first, 0U);
  EXPECT_EQ(scored[0][1].first, 2U);
  EXPECT_NEAR(scored[0][1].second, 0.15, 1e-6);
  EXPECT_EQ(scored[1].size(), 1U);

  // A limit of 1 cuts the two candidates of row 0 to one, and a row without candidates gives an
  // empty list, not an error.
  auto cut = scoreRows(*twoRows(), index, {{2, 0}, {}}, 1);
  EXPECT_EQ(cut[0].size(), 1U);
  EXPECT_TRUE(cut[1].empty());
}

TEST(MachDecoding, ScoringRefusesUnknownCandidatesAndMismatchedLists) {
  MachIndex index = threeLabels();
  expectError<std::invalid_argument>(
      [&] {
        // Label 9 stands in the second row beside a known one; a single unknown candidate fails
        // the whole call.
        scoreRows(*twoRows(), index, {{0}, {1, 9}}, std::nullopt);
      },
      "Invalid entity in index: 9.");
  expectError<std::invalid_argument>(
      [&] { scoreRows(*twoRows(), index, {{0}}, std::nullopt); },
      "Expected one entry per sample, but got 1 entries for 2 samples.");
}

TEST(MachDecoding, TopHashesAreHighestFirstAndForcedOntoNonEmptyBuckets) {
  // Labels occupy buckets 1, 3 and 6 only.
  MachIndex index(MachIndex::EntityToHashes{{0, {1}}, {1, {3}}, {2, {6}}}, kBuckets, 1);
  auto output = denseRows({{0.1F, 0.2F, 0.9F, 0.4F, 0.4F, 0.0F, 0.3F, 0.8F}});
  struct Case {
    bool force_non_empty;
    uint32_t k;
    Buckets expected;
  };
  // Forced onto non-empty buckets, a k of 7 yields just the three occupied ones, ordered by 0.4,
  // 0.3 and 0.2. Unforced, a k of 20 is cut to the 8 buckets there are, with bucket 5 last at 0.
  const std::vector<Case> cases = {
      {true, 7, {3, 6, 1}},
      {true, 2, {3, 6}},
      // Buckets 3 and 4 tie at 0.4: the larger bucket comes first.
      {false, 7, {2, 7, 4, 3, 6, 1, 0}},
      {false, 20, {2, 7, 4, 3, 6, 1, 0, 5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(topHashes(*output, index, c.k, c.force_non_empty), (std::vector<Buckets>{c.expected}))
        << c.force_non_empty << " " << c.k;
  }
}

TEST(MachDecoding, CountsEachLabelsBucketsAmongItsRowsHashes) {
  MachIndex index = threeLabels();
  const std::vector<Buckets> hashes = {{0, 1}, {3, 4}, {7}};
  using Keep = parallel::ErrorCapture::Keep;
  // Label 0 finds both of its buckets in {0, 1}, label 1 finds only bucket 3 in {3, 4}, and label
  // 2 finds neither 4 nor 5 in {7}.
  EXPECT_EQ(countCorrectHashes(hashes, index, {0, 1, 2}, Keep::First),
            (std::vector<uint32_t>{2, 1, 0}));
  expectError<std::invalid_argument>(
      [&] {
        countCorrectHashes(hashes, index, {0, 5, 2}, Keep::First);
      },
      "Invalid entity in index: 5.");
  expectError<std::invalid_argument>([&] { countCorrectHashes(hashes, index, {0}, Keep::First); },
                                     "Expected one entry per sample, but got 1 entries for 3 "
                                     "samples.");

  // Of several unknown labels, the one stored first or last; one thread
  // stores them in label order.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  for (auto [keep, message] : {std::pair{Keep::First, "Invalid entity in index: 8."},
                               std::pair{Keep::Last, "Invalid entity in index: 9."}}) {
    expectError<std::invalid_argument>(
        [&] {
          countCorrectHashes(hashes, index, {8, 1, 9}, keep);
        },
        message);
  }
  // The thread count outlives the test, so it is put back for whatever runs next in this process.
  omp_set_num_threads(threads);
}

}  // namespace
}  // namespace kestrin::automl::pax
