/*
 * Checks a transformation that writes the length of each token row to a new column, optionally
 * limited by a cap. The tests run it on rows of 8, 3 and 0 tokens, then compare the original with
 * instances rebuilt from its saved forms. The cap also decides the output's dimension and whether
 * the tree has a max_tokens entry, so both settings go through the round trip.
 */
#include "data/transformations/sequence/CountTokens.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ArchiveEdits.h"
#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "data/SavedForms.h"
#include "data/columns/ArrayColumn.h"
#include "data/state/State.h"
#include "data/transformations/ExplanationMap.h"

namespace kestrin::data {
namespace {

using testing::expectError;
using testing::valuesOf;

ColumnMap rows() {
  return ColumnMap(
      {{"tokens", ArrayColumn<uint32_t>::make({{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3}, {}})}});
}

TEST(CountTokens, CountsEachRowUpToTheCap) {
  auto capped = CountTokens("tokens", "count", 5).applyStateless(rows());
  EXPECT_EQ(valuesOf<uint32_t>(capped, "count"), (std::vector<uint32_t>{5, 3, 0}));
  // Counts run from 0 to the cap inclusive, so a cap of 5 gives 6 possible values. Without a cap
  // there is no bound and hence no dimension.
  EXPECT_EQ(capped.getColumn("count")->dim(), 6u);
  EXPECT_TRUE(capped.containsColumn("tokens"));

  auto uncapped = CountTokens("tokens", "count", std::nullopt).applyStateless(rows());
  EXPECT_EQ(valuesOf<uint32_t>(uncapped, "count"), (std::vector<uint32_t>{8, 3, 0}));
  EXPECT_EQ(uncapped.getColumn("count")->dim(), std::nullopt);

  // A cap of 0 is a real cap, distinct from nullopt: it turns the lengths 8, 3 and 0 into zeros.
  auto none = CountTokens("tokens", "count", 0).applyStateless(rows());
  EXPECT_EQ(valuesOf<uint32_t>(none, "count"), (std::vector<uint32_t>{0, 0, 0}));
}

TEST(CountTokens, TreeHoldsTheCapOnlyWhenSetAndRefusesOneBeyond32Bits) {
  const auto capped = std::make_shared<CountTokens>("tokens", "count", 5);
  const auto uncapped = std::make_shared<CountTokens>("tokens", "count", std::nullopt);
  EXPECT_EQ(capped->toArchive()->getAs<std::string>("type"), "count_tokens");
  EXPECT_EQ(capped->toArchive()->getAs<uint64_t>("max_tokens"), 5u);
  EXPECT_FALSE(uncapped->toArchive()->contains("max_tokens"));
  for (const auto& original : {TransformationPtr(capped), TransformationPtr(uncapped)}) {
    const auto expected = original->applyStateless(rows());
    for (const auto& form : testing::rebuiltForms(original, false)) {
      const auto out = form->applyStateless(rows());
      EXPECT_EQ(valuesOf<uint32_t>(out, "count"), valuesOf<uint32_t>(expected, "count"));
      EXPECT_EQ(out.getColumn("count")->dim(), expected.getColumn("count")->dim());
    }
  }

  const std::string refusal = "Invalid parameter: max_tokens must be less than 2^32.";
  // 2^32 is the smallest refused cap.
  expectError<std::invalid_argument>([] { CountTokens("a", "b", uint64_t(1) << 32); }, refusal);
  expectError<std::invalid_argument>(
      [&] {
        // Cut to 32 bits, 2^32 + 3 would pass as a cap of 3, so the range check has to see the
        // full 64-bit value from the tree.
        CountTokens{*testing::withEntry(capped->toArchive(), "max_tokens",
                                        ar::u64((uint64_t(1) << 32) + 3))};
      },
      refusal);

  State state;
  const ColumnMap row({{"tokens", ArrayColumn<uint32_t>::make({{1}})}});
  ExplanationMap explanations(row);
  // The row holds a valid token column, so the error comes from the missing support and not from
  // the input.
  expectError<std::runtime_error>([&] { capped->buildExplanationMap(row, state, explanations); },
                                  "RCA is not supported for this transformation.");
}

}  // namespace
}  // namespace kestrin::data
