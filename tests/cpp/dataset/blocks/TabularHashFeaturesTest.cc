/*
 * These tests cover hashing table columns into a limited range of indices. A numeric cell becomes
 * a bin and a categorical cell a hash of its text; that token is mixed with a salt of its column
 * and, when pairing is on, combined with other tokens of the row. The result modulo the output
 * range is the feature index. The expected indices are recomputed here from the hashing functions,
 * so the order of mixing and the seeds are part of what is fixed. Since saved blocks store their
 * salts, the archive tests check those bytes too.
 */
#include "dataset/blocks/TabularHashFeatures.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "dataset/BlockChecks.h"
#include "dataset/columns/HeaderColumnMap.h"
#include "hashing/HashCombine.h"
#include "hashing/MurmurHash.h"

namespace kestrin::dataset {
namespace {

using testing::expectError;
using testing::Feature;
using testing::segmentOf;

// The first salt: MT19937 seeded with 2948, its first output.
uint32_t firstSalt() { return std::mt19937(2948)(); }

// Builds an identifier with both parts: the number is needed to read the cell and the name to
// explain it. The name has to occur in the header.
ColumnIdentifier namedColumn(const std::string& name, const std::string& header) {
  ColumnIdentifier column(name);
  column.updateColumnNumber(HeaderColumnMap(header, ','));
  return column;
}

// The range 0 to 10 in 10 bins gives a width of 1, and the bin is the rounded quotient: 3.4 gives
// 3 and 3.6 gives 4. Values below the range take bin 0, and values at or above its top take bin 9.
TEST(TabularHashFeatures, BinsNumericCellsByRounding) {
  // In a range of 2^31 two bins are unlikely to share an index, so a wrong bin shows up as a wrong
  // feature.
  const uint32_t kRange = 1u << 31;
  TabularHashFeatures block({TabularColumn::Numeric(ColumnIdentifier(0), {0, 10}, 10)}, kRange,
                            false);
  struct Case {
    std::string cell;
    uint32_t bin;
  };
  for (const auto& [cell, bin] : std::vector<Case>{{"3.4", 3},
                                                   {"3.6", 4},
                                                   {"-1", 0},
                                                   {"10", 9},
                                                   {"12", 9},
                                                   {"abc", 0},
                                                   {"nan", 0},
                                                   {"1e40", 9},
                                                   {"9.7", 10}}) {
    const uint32_t index = hashing::combineHashes(bin, firstSalt()) % kRange;
    EXPECT_EQ(segmentOf(block, {cell}), (std::vector<Feature>{{index, 1.0F}})) << cell;
  }
  // An empty cell produces no token at all, while unreadable text such as "abc" counts as bin 0.
  EXPECT_TRUE(segmentOf(block, {""}).empty());

  // The fields are set directly to get a width of zero, for which the bin cannot come from a
  // division. The value 3 lies inside the range and takes bin 0, while 7 lies above the top of 5
  // and takes the last of the 4 bins, 3.
  TabularColumn flat = TabularColumn::Numeric(ColumnIdentifier(0), {5, 5}, 4);
  flat.bin_size = 0;
  flat.range = {{0, 5}};
  TabularHashFeatures flat_block({flat}, kRange, false);
  EXPECT_EQ(segmentOf(flat_block, {"3"}).at(0).first,
            hashing::combineHashes(0, firstSalt()) % kRange);
  EXPECT_EQ(segmentOf(flat_block, {"7"}).at(0).first,
            hashing::combineHashes(3, firstSalt()) % kRange);
}

// Equal text in two columns must land on different indices, which is the task of the salts.
// Without them, "same" in column 0 could not be told from "same" in column 1.
TEST(TabularHashFeatures, SaltsEachColumn) {
  const std::vector<TabularColumn> columns{TabularColumn::Categorical(ColumnIdentifier(0)),
                                           TabularColumn::Categorical(ColumnIdentifier(1))};
  TabularHashFeatures block(columns, 100000, false);
  const auto features = segmentOf(block, {"same", "same"});
  ASSERT_EQ(features.size(), 2u);
  EXPECT_NE(features[0].first, features[1].first);
  const uint32_t value = hashing::MurmurHash("same", 4, 341);
  const uint32_t expected = hashing::combineHashes(value, firstSalt()) % 100000;
  // Accepts the first column's index in either place, so the test does not depend on the order in
  // which features are written.
  EXPECT_TRUE(features[0].first == expected || features[1].first == expected);

  // Salts come from a fixed seed, so two blocks built separately from the same columns agree.
  // Features would otherwise differ from one construction to the next.
  TabularHashFeatures again(columns, 100000, false);
  EXPECT_EQ(again.columns()[0].second, block.columns()[0].second);
  EXPECT_EQ(again.columns()[1].second, block.columns()[1].second);
  EXPECT_TRUE(segmentOf(block, {"", ""}).empty());
  // The range is used as a modulus, so 0 is refused at construction.
  EXPECT_THROW(TabularHashFeatures(columns, 0, false), std::invalid_argument);
}

// A token is paired with itself too, so three tokens give 3 * 4 / 2 = 6 pairs: xx, xy, yy, xz, yz
// and zz.
TEST(TabularHashFeatures, PairsEveryTokenWithThoseBeforeIt) {
  const std::vector<TabularColumn> columns{TabularColumn::Categorical(ColumnIdentifier(0)),
                                           TabularColumn::Categorical(ColumnIdentifier(1)),
                                           TabularColumn::Categorical(ColumnIdentifier(2))};
  TabularHashFeatures block(columns, 1u << 31, true);
  // Sums the counts instead of counting entries, so the total stays 6 even if two pairs share an
  // index.
  float total = 0;
  for (const auto& [index, count] : segmentOf(block, {"x", "y", "z"})) {
    total += count;
  }
  EXPECT_EQ(total, 6.0F);
  const uint32_t token = hashing::combineHashes(hashing::MurmurHash("x", 1, 341), firstSalt());
  // Empty cells add no token, which leaves x to be paired with itself alone.
  EXPECT_EQ(segmentOf(block, {"x", "", ""}),
            (std::vector<Feature>{{hashing::combineHashes(token, token) % (1u << 31), 1.0F}}));
}

TEST(TabularHashFeatures, ExplainsAFeatureByItsColumns) {
  const std::string header = "a,b";
  const std::vector<TabularColumn> columns{TabularColumn::Categorical(namedColumn("a", header)),
                                           TabularColumn::Categorical(namedColumn("b", header))};
  TabularHashFeatures block(columns, 1u << 31, true);
  const std::vector<std::string> fields{"x", "y"};
  const RowSampleRef row(fields);
  // The first salt can be recomputed by the helper above; the second one is taken from the block.
  const auto salt_b = block.columns()[1].second;
  const uint32_t x = hashing::combineHashes(hashing::MurmurHash("x", 1, 341), firstSalt());
  const uint32_t y = hashing::combineHashes(hashing::MurmurHash("y", 1, 341), salt_b);
  // The token of the earlier column goes first into the combined hash. The explanation joins both
  // names and both cell texts with commas, and its single column number stays 0.
  const Explanation cross = block.explainFeature(hashing::combineHashes(x, y) % (1u << 31), row);
  EXPECT_EQ(cross.column_name, "a,b");
  EXPECT_EQ(cross.keyword, "x,y");
  EXPECT_EQ(cross.column_number, 0u);
  // A token paired with itself is reported as one column, not as "b,b".
  const Explanation self = block.explainFeature(hashing::combineHashes(y, y) % (1u << 31), row);
  EXPECT_EQ(self.column_name, "b");
  EXPECT_EQ(self.keyword, "y");

  TabularHashFeatures numbered({TabularColumn::Categorical(ColumnIdentifier(0))}, 10, false);
  // Index 10 can match no feature, as indices are taken modulo 10, yet it raises the same error as
  // an index that occurs. The missing name is thus noticed whether or not a feature matches.
  for (uint32_t index : {segmentOf(numbered, {"x"}).at(0).first, 10u}) {
    expectError<std::runtime_error>([&] { numbered.explainFeature(index, row); },
                                    "Tried to get missing column name from ColumnIdentifier.");
  }
}

TEST(TabularHashFeatures, RoundTripsWithItsSalts) {
  const std::vector<TabularColumn> columns{TabularColumn::Numeric(ColumnIdentifier(0), {0, 10}, 10),
                                           TabularColumn::Categorical(ColumnIdentifier(1))};
  // Covers pairing switched on and off, with rows in which either cell is empty.
  testing::expectSameFeaturesAfterReading(
      {std::make_shared<TabularHashFeatures>(columns, 1000, true),
       std::make_shared<TabularHashFeatures>(columns, 1000, false)},
      {"3.5,red", ",blue", "12,"});

  BlockPtr block = std::make_shared<TabularHashFeatures>(
      std::vector<TabularColumn>{TabularColumn::Categorical(ColumnIdentifier(0))}, 10, false);
  const std::string bytes = testing::binaryBytes(block);
  constexpr auto u32 = testing::littleEndianBytes<uint32_t>;
  // The bytes end with the salt, the output range of 10 and one byte for the pairing flag. Adding
  // or reordering stored members would break archives written earlier, and this comparison shows
  // it.
  const std::string tail =
      testing::littleEndianBytes<uint64_t>(1) + std::string("\x00\x00\x00\x00\x00\x01", 6) +
      u32(1) + std::string("\x01\x01\x01", 3) + u32(firstSalt()) + u32(10) + std::string("\x00", 1);
  EXPECT_TRUE(bytes.ends_with(tail));
  expectError<std::invalid_argument>(
      [&] {
        // Drops the last five bytes, four for the range and one for the flag, and puts a zero
        // range in their place. The constructor's rule thus also holds for blocks that are read
        // back.
        testing::pointerFromBinaryBytes<Block>(bytes.substr(0, bytes.size() - 5) + u32(0) +
                                               std::string("\x00", 1));
      },
      "Invalid parameter: output_range must be greater than 0.");
  // A stored type that is neither numeric nor categorical.
  std::string other_type = bytes;
  // The offset steps over the 8-byte column count and the six bytes after it, reaching the low
  // byte of the column type, which is 1 for a categorical column.
  other_type[bytes.size() - tail.size() + 8 + 6] = 2;
  // Reading accepts the unknown type; the error appears when a row is featurized.
  auto loaded = testing::pointerFromBinaryBytes<Block>(other_type);
  expectError<std::invalid_argument>([&] { segmentOf(*loaded, {"x"}); },
                                     "Column type was expected to be numeric or categorical.");
}

}  // namespace
}  // namespace kestrin::dataset
