/*
 * Checks a transformation that reduces each token row to its distinct tokens and a parallel row of
 * sums. Without a values column a token's sum is its number of occurrences; with one it is the
 * total of the values at its positions. The order of the distinct tokens is left open, so sumsOf
 * turns the two output columns into one map per row before comparing. The remaining tests cover
 * short values rows and the saved forms.
 */
#include "data/transformations/sequence/DeduplicateTokens.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "data/SavedForms.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ValueColumn.h"
#include "data/state/State.h"
#include "data/transformations/ExplanationMap.h"

namespace kestrin::data {
namespace {

using testing::arrayRows;
using testing::expectError;
using Sums = std::map<uint32_t, float>;

// Each row's tokens with their sums, whatever their order in the row.
std::vector<Sums> sumsOf(const ColumnMap& columns) {
  const auto tokens = arrayRows<uint32_t>(columns, "unique");
  const auto values = arrayRows<float>(columns, "sums");
  std::vector<Sums> rows;
  for (size_t row = 0; row < tokens.size(); row++) {
    // The two output rows are parallel: entry i of one belongs to entry i of the other.
    EXPECT_EQ(tokens[row].size(), values[row].size());
    Sums sums;
    for (size_t i = 0; i < tokens[row].size(); i++) {
      // emplace reports false when the key is already present, so a token left twice in an output
      // row fails here.
      EXPECT_TRUE(sums.emplace(tokens[row][i], values[row][i]).second);
    }
    rows.push_back(sums);
  }
  return rows;
}

// Tokens get dimension 10 and values none, which lets the tests tell which input dimension reaches
// the output.
ColumnMap tokensAndValues(std::vector<std::vector<uint32_t>> tokens,
                          std::vector<std::vector<float>> values) {
  return ColumnMap({{"tokens", ArrayColumn<uint32_t>::make(std::move(tokens), 10)},
                    {"values", ArrayColumn<float>::make(std::move(values))}});
}

TEST(DeduplicateTokens, CountsOrSumsTheRepeatsOfEachRow) {
  const DeduplicateTokens counting("tokens", std::nullopt, "unique", "sums");
  // The value rows are empty, yet counting succeeds because it has no values column configured.
  // Token 7 occurs three times, giving 3.0.
  auto counted = counting.applyStateless(tokensAndValues({{7, 3, 7, 7}, {}}, {{}, {}}));
  EXPECT_EQ(sumsOf(counted), (std::vector<Sums>{{{3, 1.0F}, {7, 3.0F}}, {}}));
  EXPECT_EQ(counted.getColumn("unique")->dim(), 10u);
  EXPECT_EQ(counted.getColumn("sums")->dim(), std::nullopt);
  EXPECT_TRUE(counted.containsColumn("tokens"));

  const DeduplicateTokens summing("tokens", "values", "unique", "sums");
  // Token 7 sums to 0.5 + 0.25 = 0.75, and these fractions are exact in binary, so comparing with
  // == is sound. The second row's surplus value 9.0 has no token and is ignored.
  auto summed = summing.applyStateless(
      tokensAndValues({{7, 3, 7}, {7, 3, 7}}, {{0.5F, 1.0F, 0.25F}, {0.5F, 1.0F, 0.25F, 9.0F}}));
  EXPECT_EQ(sumsOf(summed), (std::vector<Sums>{{{3, 1.0F}, {7, 0.75F}}, {{3, 1.0F}, {7, 0.75F}}}));

  // Value columns are rows of one.
  auto single = counting.applyStateless(ColumnMap({{"tokens", ValueColumn<uint32_t>::make({4})}}));
  EXPECT_EQ(sumsOf(single), (std::vector<Sums>{{{4, 1.0F}}}));
}

TEST(DeduplicateTokens, RefusesValuesRowsShorterThanTheirTokens) {
  const DeduplicateTokens summing("tokens", "values", "unique", "sums");
  auto columns = tokensAndValues({{1}, {7, 3}}, {{1.0F}, {0.5F}});
  // Row 1 has two tokens but one value, so reading value 1 fails, although row 0 is well formed.
  expectError<std::out_of_range>([&] { summing.applyStateless(columns); },
                                 "Cannot access element 1 of Rowreference of length 1.");
  // A failed call leaves the input without partial output columns.
  EXPECT_FALSE(columns.containsColumn("unique"));
  EXPECT_FALSE(columns.containsColumn("sums"));
}

TEST(DeduplicateTokens, ReadsBackFromItsTree) {
  const auto summing = std::make_shared<DeduplicateTokens>("tokens", "values", "unique", "sums");
  const auto counting =
      std::make_shared<DeduplicateTokens>("tokens", std::nullopt, "unique", "sums");
  EXPECT_EQ(summing->toArchive()->getAs<std::string>("type"), "dedup_tokens");
  EXPECT_EQ(summing->toArchive()->getAs<std::string>("input_values_column"), "values");
  EXPECT_FALSE(counting->toArchive()->contains("input_values_column"));

  // The repeated token 2 gives 1.5 + 1.5 = 3 when summing but 2 when counting, so a rebuilt form
  // that confused the two modes would fail.
  const auto input = tokensAndValues({{2, 2, 5}}, {{1.5F, 1.5F, 2.0F}});
  for (const auto& [original, expected] : std::vector<std::pair<TransformationPtr, Sums>>{
           {summing, {{2, 3.0F}, {5, 2.0F}}}, {counting, {{2, 2.0F}, {5, 1.0F}}}}) {
    for (const auto& form : testing::rebuiltForms(original, false)) {
      EXPECT_EQ(sumsOf(form->applyStateless(input)), std::vector<Sums>{expected});
    }
  }

  State state;
  const ColumnMap row({{"tokens", ArrayColumn<uint32_t>::make({{1}})}});
  ExplanationMap explanations(row);
  expectError<std::runtime_error>([&] { counting->buildExplanationMap(row, state, explanations); },
                                  "RCA is not supported for this transformation.");
}

}  // namespace
}  // namespace kestrin::data
