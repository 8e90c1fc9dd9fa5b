/*
 * Checks a transformation that turns several token columns into one array column of hashed
 * features, one for each column alone and one for each pair of columns. A token is first hashed
 * with a salt made from its column's name, the salted hashes are then combined into pairgrams, and
 * the results are reduced modulo the hash range at the end. The tests repeat those steps with the
 * library's own hash functions and also pin literal values. Explanations and saved forms are held
 * to the same features.
 */
#include "data/transformations/tabular/CrossColumnPairgrams.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ArchiveEdits.h"
#include "common/BinaryBytes.h"
#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "data/SavedForms.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ValueColumn.h"
#include "data/state/State.h"
#include "data/transformations/ExplanationMap.h"
#include "dataset/TokenHashing.h"
#include "hashing/MurmurHash.h"

namespace kestrin::data {
namespace {

using testing::arrayRows;
using testing::expectError;
using Names = std::vector<std::string>;
using Rows = std::vector<std::vector<uint32_t>>;

// Row 0 has a different token in each column, and row 1 has 5 in all three so that only the column
// names can tell its features apart.
ColumnMap categories() {
  return ColumnMap({{"a", ValueColumn<uint32_t>::make({1, 5})},
                    {"b", ValueColumn<uint32_t>::make({2, 5})},
                    {"c", ValueColumn<uint32_t>::make({3, 5})}});
}

Rows cross(const Names& columns, uint64_t range = 1000) {
  return arrayRows<uint32_t>(
      CrossColumnPairgrams(columns, "crossed", range).applyStateless(categories()), "crossed");
}

// The salted hash of one token, the way every input token is hashed.
uint32_t salted(const std::string& column, uint32_t token) {
  // The hash of the name becomes the seed for hashing the token's four bytes, so the same token in
  // two columns gives different hashes.
  const uint32_t salt =
      hashing::MurmurHash(column.data(), static_cast<uint32_t>(column.size()), 341);
  return hashing::MurmurHash(&token, sizeof(token), salt);
}

TEST(CrossColumnPairgrams, GivesOneFeaturePerColumnAndPairInPairOrder) {
  EXPECT_EQ(cross({"a", "b"})[0], (std::vector<uint32_t>{296, 140, 691}));

  const auto one = cross({"a"}, 1U << 31);
  // Even a lone token goes through pairgrams, so the feature is not simply its salted hash. The
  // temporary vector lives until the end of the full expression, which keeps the pointer valid
  // during the call.
  EXPECT_EQ(one[0],
            (std::vector<uint32_t>{dataset::pairgrams(std::vector{salted("a", 1)}.data(), 1)[0] %
                                   (1U << 31)}));

  // The order of steps matters: the full 32-bit salted hashes are paired first and reduced
  // afterwards. Reducing them before pairing would feed other numbers into the pair hashes. Three
  // columns give three single features and three pairs, six in total.
  const std::vector<uint32_t> hashed = {salted("a", 1), salted("b", 2), salted("c", 3)};
  auto expected = dataset::pairgrams(hashed.data(), 3);
  dataset::modInPlace(expected, 1000);
  EXPECT_EQ(cross({"a", "b", "c"})[0], expected);
  EXPECT_EQ(expected.size(), 6u);

  // Salts follow the names, and pairs are not symmetric.
  EXPECT_NE(cross({"b", "a"})[0], cross({"a", "b"})[0]);
  // For two columns the features run a, pair, b, so positions 0 and 2 are the two single tokens.
  // Both are token 5 here, and they differ only through the salts.
  const auto same_token = cross({"a", "b"})[1];
  EXPECT_NE(same_token[0], same_token[2]);
  EXPECT_EQ(cross({})[0], std::vector<uint32_t>{});

  // The output's dimension is the hash range itself, and columns that took no part in the crossing
  // stay in the map.
  auto out = CrossColumnPairgrams({"a"}, "crossed", 77).applyStateless(categories());
  EXPECT_EQ(out.getColumn("crossed")->dim(), 77u);
  EXPECT_TRUE(out.containsColumn("c"));
}

TEST(CrossColumnPairgrams, RefusesArrayColumnsAndRangesOutside32Bits) {
  // One token per row is still refused when the column is an array column; the column kind counts,
  // not the row length.
  ColumnMap arrays({{"a", ArrayColumn<uint32_t>::make({{1}})}});
  expectError<std::invalid_argument>(
      [&] { CrossColumnPairgrams({"a"}, "x", 10).applyStateless(arrays); },
      "Column 'a' cannot be converted to ValueColumn.");
  expectError<std::invalid_argument>([] { CrossColumnPairgrams({"a"}, "x", 0); },
                                     "Invalid parameter: hash_range must be greater than 0.");
  // The range is passed as 64 bits, so 2^32 reaches the check instead of wrapping to 0.
  expectError<std::invalid_argument>([] { CrossColumnPairgrams({"a"}, "x", uint64_t(1) << 32); },
                                     "Invalid parameter: hash_range must be less than 2^32.");
  // Building from an archive tree applies the same range check as the ordinary constructor.
  auto tree = CrossColumnPairgrams({"a"}, "x", 10).toArchive();
  expectError<std::invalid_argument>(
      [&] { CrossColumnPairgrams{*testing::withEntry(tree, "hash_range", ar::u64(0))}; },
      "Invalid parameter: hash_range must be greater than 0.");
}

TEST(CrossColumnPairgrams, ExplainsPairsByBothTokens) {
  State state;
  const ColumnMap row(
      {{"a", ValueColumn<uint32_t>::make({1})}, {"b", ValueColumn<uint32_t>::make({2})}});
  ExplanationMap explanations(row);
  const CrossColumnPairgrams crossing({"a", "b"}, "crossed", 1000);
  crossing.buildExplanationMap(row, state, explanations);
  // These are the three ids pinned for the same tokens in the first test, so explanations must
  // hash exactly as applying does.
  EXPECT_EQ(explanations.explain("crossed", 296), "token 1 from column 'a'");
  EXPECT_EQ(explanations.explain("crossed", 140),
            "token 1 from column 'a' and token 2 from column 'b'");
  EXPECT_EQ(explanations.explain("crossed", 691), "token 2 from column 'b'");
}

TEST(CrossColumnPairgrams, SavedFormsRoundTrip) {
  const auto crossing = std::make_shared<CrossColumnPairgrams>(Names{"a", "c"}, "crossed", 5000);
  auto tree = crossing->toArchive();
  EXPECT_EQ(tree->getAs<std::string>("type"), "cross_column_pairgrams");
  EXPECT_EQ(tree->getAs<Names>("input_columns"), (Names{"a", "c"}));
  EXPECT_EQ(tree->getAs<uint64_t>("hash_range"), 5000u);
  const auto expected = arrayRows<uint32_t>(crossing->applyStateless(categories()), "crossed");
  for (const auto& form : testing::rebuiltForms(crossing, true)) {
    EXPECT_EQ(arrayRows<uint32_t>(form->applyStateless(categories()), "crossed"), expected);
  }

  const auto bytes = testing::binaryBytes(TransformationPtr(crossing));
  EXPECT_NE(bytes.find("kestrin::data::CrossColumnPairgrams"), std::string::npos);
  // A count of 2, the two input names, the output name and the range, with counts, lengths and
  // range as eight bytes, low byte first. 0x1388 is 5000, and 8 + 9 + 9 + 15 + 8 is 49.
  const std::string body(
      "\x02\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0a\x01\0\0\0\0\0\0\0c"
      "\x07\0\0\0\0\0\0\0crossed\x88\x13\0\0\0\0\0\0",
      49);
  EXPECT_EQ(bytes.substr(bytes.size() - body.size()), body);
  testing::expectDamagedBytesRaise(crossing);
}

}  // namespace
}  // namespace kestrin::data
