/*
 * Checks a transformation that expands each token row into one sample per position after the
 * first, pairing the tokens before that position with the token at it. The output holds just the
 * context and target columns, so the row count can change without regard to other input columns.
 * The tests cover rows too short to give samples, dimensions, reuse of the input's name, and the
 * saved forms.
 */
#include "data/transformations/sequence/NextWordPrediction.h"

#include <gtest/gtest.h>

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
using testing::valuesOf;
using Rows = std::vector<std::vector<uint32_t>>;

ColumnMap sequences(Rows rows, std::optional<size_t> dim = 1000) {
  // The labels are sized before rows is moved from. This extra column shows that unrelated inputs
  // are dropped.
  std::vector<uint32_t> labels(rows.size(), 1);
  return ColumnMap({{"text", ArrayColumn<uint32_t>::make(std::move(rows), dim)},
                    {"label", ValueColumn<uint32_t>::make(std::move(labels))}});
}

TEST(NextWordPrediction, GivesOneRowPerPositionAfterTheFirst) {
  const NextWordPrediction samples("text", "context", "next");
  // A row of k tokens gives k - 1 samples, and an empty row gives none: 1 + 0 + 0 + 2 = 3.
  auto out = samples.applyStateless(sequences({{1, 2}, {}, {7}, {3, 4, 5}}));
  EXPECT_EQ(arrayRows<uint32_t>(out, "context"), (Rows{{1}, {3}, {3, 4}}));
  EXPECT_EQ(valuesOf<uint32_t>(out, "next"), (std::vector<uint32_t>{2, 4, 5}));
  EXPECT_EQ(out.columns().size(), 2u);
  EXPECT_EQ(out.getColumn("context")->dim(), 1000u);
  EXPECT_EQ(out.getColumn("next")->dim(), 1000u);

  // Even with no samples both columns exist, and a missing input dimension stays missing.
  auto none = samples.applyStateless(sequences({{}, {9}}, std::nullopt));
  EXPECT_EQ(none.numRows(), 0u);
  EXPECT_EQ(none.getColumn("context")->dim(), std::nullopt);
  EXPECT_EQ(none.getColumn("next")->dim(), std::nullopt);

  // The context may reuse the input's name; the output column then holds the prefixes instead of
  // the original row.
  auto in_place = NextWordPrediction("text", "text", "next").applyStateless(sequences({{5, 8, 2}}));
  EXPECT_EQ(arrayRows<uint32_t>(in_place, "text"), (Rows{{5}, {5, 8}}));
}

TEST(NextWordPrediction, ReadsBackFromItsTreeAndHasNoExplanations) {
  const auto samples = std::make_shared<NextWordPrediction>("text", "context", "next");
  auto tree = samples->toArchive();
  EXPECT_EQ(tree->getAs<std::string>("type"), "next_word_prediction");
  EXPECT_EQ(tree->getAs<std::string>("context_column"), "context");
  for (const auto& form : testing::rebuiltForms(samples, false)) {
    EXPECT_EQ(valuesOf<uint32_t>(form->applyStateless(sequences({{1, 2, 3}})), "next"),
              (std::vector<uint32_t>{2, 3}));
  }
  State state;
  const auto row = sequences({{1, 2}});
  ExplanationMap explanations(row);
  testing::expectError<std::runtime_error>(
      [&] { samples->buildExplanationMap(row, state, explanations); },
      "RCA is not supported for this transformation.");
}

}  // namespace
}  // namespace kestrin::data
