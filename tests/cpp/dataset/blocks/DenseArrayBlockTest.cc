/*
 * These tests cover two blocks that copy numbers from cells into features. DenseArrayBlock reads a
 * run of neighbouring columns, writes one dense feature per column and replaces values that are
 * not finite with 0. MockBlock writes a single cell, dense or sparse according to a flag, and
 * keeps such values as they are. Explanations of a dense array cell are made from the row again,
 * so they need the same row that was featurized.
 */
#include "dataset/blocks/DenseArrayBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "dataset/BlockChecks.h"
#include "dataset/blocks/MockBlock.h"

namespace kestrin::dataset {
namespace {

using testing::expectError;
using testing::Feature;
using testing::segmentOf;

// The block starts at column 2 and is 3 wide, so cells 2, 3 and 4 become features 0, 1 and 2.
TEST(DenseArrayBlock, WritesTheRunOfColumnsAsDenseFeatures) {
  DenseArrayBlock block(ColumnIdentifier(2), 3);
  EXPECT_EQ(segmentOf(block, {"a", "b", "1.5", "-2", "7"}),
            (std::vector<Feature>{{0, 1.5F}, {1, -2.0F}, {2, 7.0F}}));
  struct Case {
    std::string text;
    float value;
  };
  DenseArrayBlock one(ColumnIdentifier(0), 1);
  // A cell without a leading number reads as 0, and hexadecimal text is understood. 1e40 overflows
  // a float to infinity and is then written as 0, the same as "inf".
  for (const auto& [text, value] : std::vector<Case>{{"", 0},
                                                     {"abc", 0},
                                                     {" 3.25xyz", 3.25F},
                                                     {"inf", 0},
                                                     {"-inf", 0},
                                                     {"nan", 0},
                                                     {"1e40", 0},
                                                     {"0x10", 16}}) {
    EXPECT_EQ(segmentOf(one, {text}), (std::vector<Feature>{{0, value}})) << text;
  }
  // A block of width 0 touches no cell, so its start column 9 may lie beyond a row of one cell.
  DenseArrayBlock empty(ColumnIdentifier(9), 0);
  EXPECT_TRUE(segmentOf(empty, {"1"}).empty());
  EXPECT_TRUE(block.isDense());
  EXPECT_EQ(block.featureDim(), 3u);
  // Reading cells needs a column number, and this identifier has just a name. Construction and
  // reading are both inside the lambda, so the check does not tell which of them throws.
  expectError<std::runtime_error>(
      [] {
        DenseArrayBlock unnamed(ColumnIdentifier(std::string("x")), 1);
        segmentOf(unnamed, {"1"});
      },
      "Tried to get missing column number from ColumnIdentifier.");
}

TEST(DenseArrayBlock, ExplainsACellByItsValue) {
  DenseArrayBlock block(ColumnIdentifier(2), 3);
  const std::vector<std::string> fields{"a", "b", "1.5", "-2", "inf", "1e40"};
  // Feature 1 belongs to column 2 + 1 = 3. The keyword is the parsed value printed with six
  // decimals.
  const Explanation explanation = block.explainFeature(1, RowSampleRef(fields));
  EXPECT_EQ(explanation.column_number, 3u);
  EXPECT_EQ(explanation.keyword, "-2.000000");
  EXPECT_EQ(explanation.column_name, "");
  EXPECT_EQ(explanation.percentage_significance, 0);
  // The explanation shows the parsed value before it is replaced, so it says "inf" where the
  // written feature is 0.
  EXPECT_EQ(block.explainFeature(2, RowSampleRef(fields)).keyword, "inf");
  EXPECT_EQ(block.explainFeature(3, RowSampleRef(fields)).keyword, "inf");
  // Index 4 means column 6, past the six cells of this row, so it throws instead of reading beyond
  // the end.
  EXPECT_THROW(block.explainFeature(4, RowSampleRef(fields)), std::invalid_argument);
}

TEST(MockBlock, WritesOneCellDenseOrSparse) {
  MockBlock sparse(ColumnIdentifier(0), false);
  MockBlock dense(ColumnIdentifier(0), true);
  EXPECT_EQ(segmentOf(sparse, {"4.5"}), (std::vector<Feature>{{0, 4.5F}}));
  EXPECT_EQ(segmentOf(dense, {"4.5"}), (std::vector<Feature>{{0, 4.5F}}));
  // NaN is unequal to itself, so comparing feature lists would fail even for a correct result.
  // Calling at(0) also throws if the segment is empty.
  EXPECT_TRUE(std::isnan(segmentOf(sparse, {"nan"}).at(0).second));
  // Overflow to infinity is kept here, in contrast to DenseArrayBlock, which writes 0 for the same
  // text.
  EXPECT_EQ(segmentOf(dense, {"1e40"}), (std::vector<Feature>{{0, INFINITY}}));
  EXPECT_EQ(segmentOf(dense, {"abc"}), (std::vector<Feature>{{0, 0.0F}}));
  EXPECT_EQ(sparse.featureDim(), 1u);
  EXPECT_FALSE(sparse.isDense());
  EXPECT_TRUE(dense.isDense());
  const std::vector<std::string> fields{"1"};
  expectError<std::invalid_argument>([&] { sparse.explainFeature(0, RowSampleRef(fields)); },
                                     "Explain feature is not yet implemented in mock block!");
}

}  // namespace
}  // namespace kestrin::dataset
