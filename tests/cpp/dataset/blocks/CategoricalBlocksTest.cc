/*
 * These tests pin down how three blocks turn a text cell into sparse or dense features: ids read
 * from digits, stored vectors looked up by key, and a window of bins around a number. Most cases
 * pass a row to segmentOf and compare the index and value pairs it returns, including their order,
 * with a list that is often built by ones(). The shared helpers table() and tenBins() supply the
 * stored vectors and the bin layout. Bad configurations and bad cells are expected to throw, and
 * several cases fix whether that happens at construction or on first use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/ExpectError.h"
#include "dataset/BlockChecks.h"
#include "dataset/blocks/MetadataCategoricalBlock.h"
#include "dataset/blocks/NumericalCategoricalBlock.h"
#include "dataset/blocks/RegressionCategoricalBlock.h"

namespace kestrin::dataset {
namespace {

using testing::expectError;
using testing::Feature;
using testing::segmentOf;

using Features = std::vector<Feature>;

// Keeps the order and the duplicates of the given indices, so {1, 1, 3} becomes three features
// rather than a count of two on index 1.
Features ones(const std::vector<uint32_t>& indices, float value = 1.0F) {
  Features features;
  for (uint32_t index : indices) {
    features.emplace_back(index, value);
  }
  return features;
}

// Parsing skips leading white space, takes a sign, stops at the first character that is not a
// digit and yields 0 when there are no digits. An empty or wordy cell is therefore class 0, not an
// error.
TEST(NumericalCategoricalBlock, ReadsIdsAsStrtoulDoes) {
  NumericalCategoricalBlock block(10, ColumnIdentifier(0));
  struct Case {
    std::string text;
    uint32_t id;
  };
  // The last two texts exceed 32 bits and are cut to their low 32 bits before the range check:
  // 4294967296 is 2^32 and becomes 0, and 4294967299 becomes 3, which passes as a valid id for 10
  // classes.
  for (const auto& [text, id] : std::vector<Case>{{"3", 3},
                                                  {" 7", 7},
                                                  {"7abc", 7},
                                                  {"7.9", 7},
                                                  {"+2", 2},
                                                  {"4\n", 4},
                                                  {"", 0},
                                                  {"abc", 0},
                                                  {" ", 0},
                                                  {"4294967296", 0},
                                                  {"4294967299", 3}}) {
    EXPECT_EQ(segmentOf(block, {text}), ones({id})) << text;
  }
  EXPECT_EQ(block.featureDim(), 10u);
  EXPECT_FALSE(block.isDense());
}

// The bound is exclusive, so with 5 classes the largest id is 4. A minus sign wraps round to the
// top of the unsigned range, and a number too long to hold saturates there, so both end up as
// 4294967295.
TEST(NumericalCategoricalBlock, RefusesIdsFromTheNumberOfClassesOn) {
  NumericalCategoricalBlock block(5, ColumnIdentifier(0));
  for (const auto& [text, id] : std::vector<std::pair<std::string, std::string>>{
           {"5", "5"}, {"-1", "4294967295"}, {"99999999999999999999999", "4294967295"}}) {
    // The message shows the id after narrowing rather than the cell's text, which is why "-1" is
    // reported as 4294967295.
    expectError<std::invalid_argument>(
        [&] { segmentOf(block, {text}); },
        "Received label " + id + " larger than or equal to n_classes");
  }
}

// With a delimiter the cell is split like a CSV line, then each piece is read as an id. The quoted
// piece "2,3" stays whole and its number ends at the comma, giving 2. An empty cell still counts
// as one empty piece, hence id 0.
TEST(NumericalCategoricalBlock, SplitsDelimitedCategoriesAsACsvLine) {
  NumericalCategoricalBlock block(10, ColumnIdentifier(0), ',');
  struct Case {
    std::string text;
    Features features;
  };
  for (const auto& [text, features] : std::vector<Case>{
           {"1,1,3", ones({1, 1, 3})},
           {"1,\"2,3\"", ones({1, 2})},
           {"4\n", ones({4})},
           {"", ones({0})},
       }) {
    EXPECT_EQ(segmentOf(block, {text}), features) << text;
  }
  // Normalising divides the weight by the number of categories in the cell, so three categories
  // get 1/3 apiece.
  NumericalCategoricalBlock normalised(10, ColumnIdentifier(0), ',', true);
  EXPECT_EQ(segmentOf(normalised, {"1,2,3"}), ones({1, 2, 3}, static_cast<float>(1.0 / 3)));
  // Construction with a quote as delimiter succeeds; the refusal comes when a cell is split.
  NumericalCategoricalBlock quoting(10, ColumnIdentifier(0), '"');
  expectError<std::invalid_argument>([&] { segmentOf(quoting, {"1"}); },
                                     "Cannot use double quotes '\"' as delimiter.");
}

// The keyword is the feature index as text. The cell in column 2 holds "9", yet feature 4 is
// explained as "4". The name is empty because the identifier was made from a number alone.
TEST(NumericalCategoricalBlock, ExplainsAFeatureByItsIndex) {
  NumericalCategoricalBlock block(10, ColumnIdentifier(2));
  const std::vector<std::string> fields{"a", "b", "9"};
  const Explanation explanation = block.explainFeature(4, RowSampleRef(fields));
  EXPECT_EQ(explanation.column_number, 2u);
  EXPECT_EQ(explanation.column_name, "");
  EXPECT_EQ(explanation.keyword, "4");
  EXPECT_EQ(explanation.percentage_significance, 0);
}

// The two dense vectors have two values each, so together they fill the dimension of 4. The sparse
// indices are out of order, which lets a test see that their order is kept. The "empty" key
// separates a stored vector without entries from a key that is not there.
std::shared_ptr<PreprocessedVectors> table() {
  std::unordered_map<std::string, VornVector> vectors;
  vectors.emplace("dense", VornVector::makeDenseVector({0.5, 1.0}));
  vectors.emplace("other", VornVector::makeDenseVector({2.0, 3.0}));
  vectors.emplace("sparse", VornVector::makeSparseVector({3, 1}, {4.0, 5.0}));
  vectors.emplace("empty", VornVector::makeSparseVector({}, {}));
  return std::make_shared<PreprocessedVectors>(std::move(vectors), 4);
}

// Keys match exactly, so a different case or a leading space finds nothing. A key that is not
// found adds no features and raises no error, and the remaining keys of the cell are still used.
TEST(MetadataCategoricalBlock, AddsTheKeysVectors) {
  MetadataCategoricalBlock block(4, ColumnIdentifier(0), ';', table());
  struct Case {
    std::string text;
    Features features;
  };
  for (const auto& [text, features] : std::vector<Case>{
           {"absent", {}},
           {"empty", {}},
           {"Sparse", {}},
           {" sparse", {}},
           {"sparse", {{3, 4.0F}, {1, 5.0F}}},
           {"absent;sparse", {{3, 4.0F}, {1, 5.0F}}},
       }) {
    EXPECT_EQ(segmentOf(block, {text}), features) << text;
  }
  // Dense vectors are appended in the order of the keys: 0.5 and 1 from "dense", then 2 and 3 from
  // "other", which exactly fills the segment.
  MetadataCategoricalBlock dense(4, ColumnIdentifier(0), ';', table());
  SegmentedDenseFeatureVector vector(false);
  vector.addFeatureSegment(4);
  const std::vector<std::string> fields{"dense;other"};
  dense.writeSegment(RowSampleRef(fields), vector);
  EXPECT_EQ(vector.toVornVector().toString(), "[0.5, 1, 2, 3]");

  // Three dense vectors make six values for a segment of four, so the fifth one is refused.
  const std::vector<std::string> three{"dense;other;dense"};
  SegmentedSparseFeatureVector sparse(false);
  sparse.addFeatureSegment(4);
  expectError<std::invalid_argument>(
      [&] { dense.writeSegment(RowSampleRef(three), sparse); },
      "[SegmentedSparseFeatureVector::addDenseFeatureToSegment] Adding 5-th dense feature to "
      "vector segment with dim = 4");
  // The explanation quotes the whole cell without splitting it at the delimiter.
  EXPECT_EQ(dense.explainFeature(1, RowSampleRef(fields)).keyword,
            "Metadata for the class 'dense;other'");
  EXPECT_THROW(MetadataCategoricalBlock(4, ColumnIdentifier(0), std::nullopt, nullptr),
               std::invalid_argument);
}

// Ten bins of width 10 starting at 0. The radius is the number of neighbouring bins set on either
// side of the value's own bin. The fields are filled by position, so reordering the members of
// Bins would silently change this layout.
RegressionCategoricalBlock::Bins tenBins(uint32_t radius = 1) {
  return {0.0F, 100.0F, 10.0F, 10, 1.0F, radius};
}

// 57.3 falls in bin 5, and radius 1 adds bins 4 and 6. Near an end the window is cut rather than
// shifted: 0 gives bins 0 and 1, and 100 is capped to bin 9, giving 8 and 9.
TEST(RegressionCategoricalBlock, SetsAWindowOfBinsAroundTheValue) {
  RegressionCategoricalBlock block(10, ColumnIdentifier(0), std::nullopt, tenBins());
  struct Case {
    std::string text;
    std::vector<uint32_t> bins;
  };
  // Trailing text is ignored. 1e40 is too large for a float and lands in the top bin like
  // infinity, 1e-50 is too small and counts as 0, and nan goes to the lowest bin.
  for (const auto& [text, bins] : std::vector<Case>{{"57.3", {4, 5, 6}},
                                                    {"-3", {0, 1}},
                                                    {"0", {0, 1}},
                                                    {"100", {8, 9}},
                                                    {"250", {8, 9}},
                                                    {"  7.5kg", {0, 1}},
                                                    {"nan", {0, 1}},
                                                    {"inf", {8, 9}},
                                                    {"1e40", {8, 9}},
                                                    {"1e-50", {0, 1}}}) {
    EXPECT_EQ(segmentOf(block, {text}), ones(bins)) << text;
  }
  RegressionCategoricalBlock exact(10, ColumnIdentifier(0), std::nullopt, tenBins(0));
  EXPECT_EQ(segmentOf(exact, {"57.3"}), ones({5}));
  // The window is cut by the block's dimension as well as by the bins: 30 is in bin 3, radius 4
  // reaches from -1 to 7, and dimension 6 leaves 0 to 5.
  RegressionCategoricalBlock wide(6, ColumnIdentifier(0), std::nullopt, tenBins(4));
  EXPECT_EQ(segmentOf(wide, {"30"}), ones({0, 1, 2, 3, 4, 5}));
  // Past 2^24 bins the last bin has no float of its own; the cap still
  // catches only the values at or past it.
  RegressionCategoricalBlock fine(16777218, ColumnIdentifier(0), std::nullopt,
                                  {0.0F, 16777218.0F, 1.0F, 16777218, 1.0F, 0});
  // This value is 2^24, which a float holds exactly, so it keeps its own bin just below the last
  // one.
  EXPECT_EQ(segmentOf(fine, {"16777216"}), ones({16777216}));
  EXPECT_EQ(segmentOf(fine, {"16777218"}), ones({16777217}));
  // A cell that does not start with a number is an error here, unlike the numerical ids, where it
  // means class 0.
  for (const std::string text : {"kg", ""}) {
    expectError<std::invalid_argument>([&] { segmentOf(block, {text}); },
                                       "Missing float data in regression target column.");
  }
  const std::vector<std::string> fields{"3"};
  // A bin is named by its centre: bin 5 spans 50 to 60, hence 55. The second argument does not
  // show up in the name, and the explanation of bin 0 likewise gives 5 although the row holds 3.
  EXPECT_EQ(block.categoryName(5, "anything"), "55.000000");
  EXPECT_EQ(block.explainFeature(0, RowSampleRef(fields)).keyword, "5.000000");
}

TEST(RegressionCategoricalBlock, RefusesBinsThatCannotBeComputed) {
  struct Case {
    uint32_t dim;
    RegressionCategoricalBlock::Bins bins;
  };
  // The cases are a zero dimension, a zero bin count, a zero width and a NaN width. NaN compares
  // false with any number, so a check written as width <= 0 would let the last case through.
  for (const auto& [dim, bins] : std::vector<Case>{
           {0, tenBins()},
           {10, {0.0F, 100.0F, 10.0F, 0, 1.0F, 1}},
           {10, {0.0F, 100.0F, 0.0F, 10, 1.0F, 1}},
           {10, {0.0F, 100.0F, std::nanf(""), 10, 1.0F, 1}},
       }) {
    EXPECT_THROW(RegressionCategoricalBlock(dim, ColumnIdentifier(0), std::nullopt, bins),
                 std::invalid_argument);
  }
}

}  // namespace
}  // namespace kestrin::dataset
