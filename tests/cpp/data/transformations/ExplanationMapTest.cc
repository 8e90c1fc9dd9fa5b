/*
 * Checks the wording ExplanationMap gives for raw inputs and the errors it raises. A one-row
 * column map goes in through the constructor, which records an explanation for its values; explain
 * then finds them by column and numeric feature, explainString by column and string. Further
 * entries come in through store and storeString. The expected texts are spelled out here, so a
 * change of phrasing in the map shows up as a failure.
 */
#include "data/transformations/ExplanationMap.h"

#include <gtest/gtest.h>

#include "common/ExpectError.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ColumnMap.h"
#include "data/columns/ValueColumn.h"

namespace kestrin::data {
namespace {

using testing::expectError;

ExplanationMap explain(const std::string& name, ColumnPtr column) {
  return ExplanationMap(ColumnMap({{name, std::move(column)}}));
}

TEST(ExplanationMap, ExplainsEveryRawInputKind) {
  auto token_rows = explain("c", ArrayColumn<uint32_t>::make({{7, 3, 7}}));
  // Tokens are keyed by value, not by position: the row {7, 3, 7} answers to 7 and 3, the repeat
  // shares one entry, and 0 is unknown although the row has a position 0.
  EXPECT_EQ(token_rows.explain("c", 7), "token 7 from column 'c'");
  EXPECT_EQ(token_rows.explain("c", 3), "token 3 from column 'c'");
  expectError<std::runtime_error>([&] { token_rows.explain("c", 0); },
                                  "No explanation found for feature 0 in column 'c'.");

  auto decimals = explain("c", ArrayColumn<float>::make({{2.5f, 0.1f, 1234567.0f}}));
  // Decimals are keyed by position in the row instead, and print with six significant digits, so
  // 1234567 becomes 1.23457e+06.
  EXPECT_EQ(decimals.explain("c", 0), "decimal 2.5 from column 'c'");
  EXPECT_EQ(decimals.explain("c", 1), "decimal 0.1 from column 'c'");
  EXPECT_EQ(decimals.explain("c", 2), "decimal 1.23457e+06 from column 'c'");

  EXPECT_EQ(explain("d", ValueColumn<float>::make({-0.25f})).explain("d", 0),
            "decimal -0.25 from column 'd'");
  EXPECT_EQ(explain("id", ValueColumn<uint32_t>::make({42})).explain("id", 42),
            "token 42 from column 'id'");
  EXPECT_EQ(explain("t", ValueColumn<int64_t>::make({-1700000000})).explain("t", 0),
            "timestamp -1700000000 from column 't'");
}

TEST(ExplanationMap, StringValuesLiveInTheirOwnTable) {
  auto map = explain("c", ValueColumn<std::string>::make({"red"}));
  EXPECT_EQ(map.explainString("c", "red"), "column 'c'");
  // A string column leaves no numeric entries at all, so the numeric lookup reports the whole
  // column as missing rather than feature 0.
  expectError<std::runtime_error>([&] { map.explain("c", 0); },
                                  "No explanations found for column 'c'.");
  expectError<std::runtime_error>([&] { map.explainString("c", "blue"); },
                                  "No explanation found for feature 'blue' in column 'c'.");
  expectError<std::runtime_error>([&] { map.explainString("x", "red"); },
                                  "No explanations found for column 'x'.");

  map.store("out", 5, "first");
  // Storing under the same column and feature again replaces the earlier text.
  map.store("out", 5, "second");
  map.storeString("words", "red", "word 'red' from column 'c'");
  EXPECT_EQ(map.explain("out", 5), "second");
  EXPECT_EQ(map.explainString("words", "red"), "word 'red' from column 'c'");
}

TEST(ExplanationMap, RefusesAnythingButOneRowOfSupportedColumns) {
  const std::string single =
      "ExplanationMap can only be constructed from column maps with a single row.";
  // A map without columns has no single row either and is refused with the same message as two
  // rows.
  expectError<std::invalid_argument>([] { ExplanationMap(ColumnMap({})); }, single);
  expectError<std::invalid_argument>(
      [] {
        explain("c", ValueColumn<std::string>::make({"a", "b"}));
      },
      single);
  expectError<std::invalid_argument>(
      [] {
        // One supported column does not save the map: the string array beside it is refused
        // although it too has one row.
        ExplanationMap(ColumnMap({{"ok", ValueColumn<uint32_t>::make({1})},
                                  {"words", ArrayColumn<std::string>::make({{"a"}})}}));
      },
      "Unsupported input column type for RCA.");
  expectError<std::invalid_argument>(
      [] {
        explain("spans", ArrayColumn<std::pair<size_t, size_t>>::make({{{0, 3}}}));
      },
      "Unsupported input column type for RCA.");
}

}  // namespace
}  // namespace kestrin::data
