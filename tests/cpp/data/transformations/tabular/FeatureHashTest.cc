/*
 * Checks a transformation that folds columns of mixed types into two parallel array columns,
 * hashed ids and their values. Tokens contribute the value 1, while decimals contribute
 * themselves, and the entries of a row follow the order of the input columns. The expected ids are
 * literals worked out separately, so a change in salting or hashing shows up even if applying and
 * explaining change together. The saved forms are compared byte by byte and by what they produce
 * after loading.
 */
#include "data/transformations/tabular/FeatureHash.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/BinaryBytes.h"
#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ValueColumn.h"
#include "data/state/State.h"
#include "data/transformations/ExplanationMap.h"

namespace kestrin::data {
namespace {

using testing::arrayRows;
using testing::expectError;
using Ids = std::vector<std::vector<uint32_t>>;
using Values = std::vector<std::vector<float>>;

// Covers token and decimal columns in both array and single-value form, plus a string column that
// cannot be hashed. The second row has empty arrays, and its score of 0 shows whether zero values
// are dropped.
ColumnMap mixedColumns() {
  return ColumnMap({{"tokens", ArrayColumn<uint32_t>::make({{7, 7, 123456}, {}})},
                    {"score", ValueColumn<float>::make({0.5F, 0.0F})},
                    {"other", ArrayColumn<float>::make({{2.5F, -1.0F}, {}})},
                    {"label", ValueColumn<uint32_t>::make({7, 8})},
                    {"s", ValueColumn<std::string>::make({"a", "b"})}});
}

// Column salts are MurmurHash3 of the names with seed 932042; a key k of a
// column lands on (k ^ (salt + (k << 6) + (k >> 2) + 0x9e3779b9)) mod
// hash_range. Worked out apart from the library.
TEST(FeatureHash, SaltsEachColumnByItsName) {
  // One set of constructor arguments with the ids and values expected for the two rows of
  // mixedColumns().
  struct Case {
    std::vector<std::string> inputs;
    uint64_t hash_range;
    Ids ids;
    Values values;
  };
  // Repeated tokens are kept, so 7 twice gives 521 twice. Scores 0.5 and 0 both land on 707: a
  // decimal's id does not depend on its value, and a zero still gets an entry. With a range of
  // 2^40 the modulo leaves the 32-bit hashes whole, and 2556383521 mod 1000 is the 521 of the
  // first case. Without inputs the output still has two rows, both empty.
  for (const auto& [inputs, hash_range, ids, values] : std::vector<Case>{
           {{"tokens", "score", "other"},
            1000,
            {{521, 521, 661, 707, 644, 709}, {707}},
            {{1, 1, 1, 0.5F, 2.5F, -1}, {0}}},
           {{"other", "tokens"}, 1000, {{644, 709, 521, 521, 661}, {}}, {{2.5F, -1, 1, 1, 1}, {}}},
           {{"label"}, 1000, {{685}, {755}}, {{1}, {1}}},
           {{"tokens", "score"},
            1ULL << 40,
            {{2556383521u, 2556383521u, 2564404661u, 2041876707u}, {2041876707u}},
            {{1, 1, 1, 0.5F}, {0}}},
           {{}, 10, {{}, {}}, {{}, {}}},
       }) {
    auto out = FeatureHash(inputs, "ids", "values", hash_range).applyStateless(mixedColumns());
    EXPECT_EQ(arrayRows<uint32_t>(out, "ids"), ids);
    EXPECT_EQ(arrayRows<float>(out, "values"), values);
    // Only the ids are bounded by the hash range; the values are plain decimals and have no
    // dimension.
    EXPECT_EQ(out.getColumn("ids")->dim(), hash_range);
    EXPECT_FALSE(out.getColumn("values")->dim().has_value());
  }
}

TEST(FeatureHash, RefusesColumnsItCannotHash) {
  expectError<std::invalid_argument>(
      [] {
        // The valid column listed first does not help: one column of an unsupported type fails the
        // whole call.
        FeatureHash({"tokens", "s"}, "ids", "values", 10).applyStateless(mixedColumns());
      },
      "Column 's' does not have a data type that can be feature hashed.");
  // Integers as such are not enough; 32-bit tokens are hashed but 64-bit values are refused.
  auto timestamps = ColumnMap({{"t", ValueColumn<int64_t>::make({1})}});
  expectError<std::invalid_argument>(
      [&] { FeatureHash({"t"}, "ids", "values", 10).applyStateless(timestamps); },
      "Column 't' does not have a data type that can be feature hashed.");
  EXPECT_THROW(FeatureHash({"missing"}, "ids", "values", 10).applyStateless(mixedColumns()),
               std::exception);
  // A range of 0 fails on construction, before it could serve as the divisor of the modulo.
  expectError<std::invalid_argument>([] { FeatureHash({"tokens"}, "ids", "values", 0); },
                                     "Invalid parameter: hash_range must be greater than 0.");
}

TEST(FeatureHash, ExplanationsOfOneIndexAreJoinedBySpaces) {
  auto row = ColumnMap({{"tokens", ArrayColumn<uint32_t>::make({{7, 123456}})},
                        {"score", ValueColumn<float>::make({0.5F})}});
  State state;
  ExplanationMap spread(row);
  // A range of 1000 keeps the three entries on separate ids, the same ones applying gives for
  // these tokens and this score.
  FeatureHash({"tokens", "score"}, "ids", "values", 1000).buildExplanationMap(row, state, spread);
  EXPECT_EQ(spread.explain("ids", 521), "token 7 from column 'tokens'");
  EXPECT_EQ(spread.explain("ids", 661), "token 123456 from column 'tokens'");
  EXPECT_EQ(spread.explain("ids", 707), "decimal 0.5 from column 'score'");

  ExplanationMap folded(row);
  // Everything modulo 1 is 0, so the three entries collide on one id. Their texts follow the order
  // of the inputs, with score now first.
  FeatureHash({"score", "tokens"}, "ids", "values", 1).buildExplanationMap(row, state, folded);
  EXPECT_EQ(folded.explain("ids", 0),
            "decimal 0.5 from column 'score' token 7 from column 'tokens' "
            "token 123456 from column 'tokens'");

  auto named = ColumnMap({{"s", ValueColumn<std::string>::make({"a"})}});
  ExplanationMap strings(named);
  expectError<std::invalid_argument>(
      [&] { FeatureHash({"s"}, "ids", "values", 10).buildExplanationMap(named, state, strings); },
      "Column 's' does not have a data type that can be feature hashed.");
}

TEST(FeatureHash, ArchiveTreeAndBinaryFormKeepTheColumnsInOrder) {
  TransformationPtr original = std::make_shared<FeatureHash>(
      std::vector<std::string>{"tokens", "other"}, "ids", "values", 1000);
  auto tree = original->toArchive();
  EXPECT_EQ(tree->map().size(), 5u);
  EXPECT_EQ(tree->getAs<std::string>("type"), "feature_hash");
  EXPECT_EQ(tree->getAs<std::vector<std::string>>("input_columns"),
            (std::vector<std::string>{"tokens", "other"}));

  const auto bytes = testing::binaryBytes(original);
  // The hash range, 0x3e8 or 1000, comes first here although it is the constructor's last
  // argument. Then follow the count of inputs, their names and the two output names, each name
  // after its eight-byte length.
  const std::string body = std::string("\xe8\x03\0\0\0\0\0\0\x02\0\0\0\0\0\0\0", 16) +
                           std::string("\x06\0\0\0\0\0\0\0tokens\x05\0\0\0\0\0\0\0other", 27) +
                           std::string("\x03\0\0\0\0\0\0\0ids\x06\0\0\0\0\0\0\0values", 25);
  // Before the body come a four-byte tag, the length of the class name (0x1a is 26), the name
  // itself and a second four-byte tag. Comparing the whole string fixes this header too.
  EXPECT_EQ(bytes, std::string("\x01\0\0\x80\x1a\0\0\0\0\0\0\0", 12) +
                       "kestrin::data::FeatureHash" + std::string("\x01\0\0\x80", 4) + body);

  const auto expected = original->applyStateless(mixedColumns());
  for (const auto& rebuilt : {Transformation::fromArchive(*tree),
                              testing::pointerFromBinaryBytes<Transformation>(bytes)}) {
    // Checked before use so that a loader returning another type, or nothing, stops the test here.
    ASSERT_NE(std::dynamic_pointer_cast<FeatureHash>(rebuilt), nullptr);
    const auto actual = rebuilt->applyStateless(mixedColumns());
    EXPECT_EQ(arrayRows<uint32_t>(actual, "ids"), arrayRows<uint32_t>(expected, "ids"));
    EXPECT_EQ(arrayRows<float>(actual, "values"), arrayRows<float>(expected, "values"));
  }

  // The body begins with the range, so counting its size back from the end finds the eight bytes
  // to clear. The zero is refused while loading, before anything is applied.
  auto zero_range = bytes;
  zero_range.replace(zero_range.size() - body.size(), 8, std::string(8, '\0'));
  expectError<std::invalid_argument>(
      [&] { testing::pointerFromBinaryBytes<Transformation>(zero_range); },
      "Invalid parameter: hash_range must be greater than 0.");
}

}  // namespace
}  // namespace kestrin::data
