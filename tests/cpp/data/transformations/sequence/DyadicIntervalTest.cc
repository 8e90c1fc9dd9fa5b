/*
 * Checks a transformation that turns token rows into next-token training samples whose contexts
 * are windows of 1, 2, 4 and so on up to 2^(n-1) tokens. For training, a row, preceded by its
 * optional context, is cut into blocks of 2^(n-1) + 1 tokens, and windows never reach outside the
 * target's block. Inference skips the blocks and takes the windows of the whole row. The tests
 * also check bounds on row ranges and on n, and the exact binary layout.
 */
#include "data/transformations/sequence/DyadicInterval.h"

#include <gtest/gtest.h>

#include <sstream>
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
#include "data/columns/RowView.h"
#include "data/state/State.h"
#include "data/transformations/ExplanationMap.h"

namespace kestrin::data {
namespace {

using testing::arrayRows;
using testing::expectError;
using testing::valuesOf;
using Rows = std::vector<std::vector<uint32_t>>;

// The optional "before" column is added only on request, so that tests without a context also
// prove it isn't required.
ColumnMap tokens(Rows rows, std::optional<Rows> context = std::nullopt) {
  ColumnMap columns({{"text", ArrayColumn<uint32_t>::make(std::move(rows), 100)}});
  if (context) {
    columns.setColumn("before", ArrayColumn<uint32_t>::make(std::move(*context), 100));
  }
  return columns;
}

DyadicInterval dyadic(uint64_t n, bool bidirectional, bool with_context = false) {
  return DyadicInterval("text", with_context ? std::optional<std::string>("before") : std::nullopt,
                        std::nullopt, "x_", "target", n, bidirectional);
}

TEST(DyadicInterval, CutsBlocksAndGivesEachTargetItsWindows) {
  auto out = dyadic(2, true).applyStateless(tokens({{10, 11, 12, 13, 14}}));
  // With n = 2 a block has 3 tokens: {10, 11, 12} and {13, 14}. The first token of a block has
  // nothing before it and is no target, which leaves 11, 12 and 14.
  EXPECT_EQ(valuesOf<uint32_t>(out, "target"), (std::vector<uint32_t>{11, 12, 14}));
  EXPECT_EQ(arrayRows<uint32_t>(out, "x_from_end_1"), (Rows{{10}, {11}, {13}}));
  // Target 14 sees only {13}: its window of 2 is cut short at the block's start instead of
  // reaching back to 12.
  EXPECT_EQ(arrayRows<uint32_t>(out, "x_from_end_2"), (Rows{{10}, {10, 11}, {13}}));
  EXPECT_EQ(arrayRows<uint32_t>(out, "x_from_start_1"), (Rows{{10}, {10}, {13}}));
  EXPECT_EQ(arrayRows<uint32_t>(out, "x_from_start_2"), (Rows{{10}, {10, 11}, {13}}));
  // Four windows and the target; the input column "text" isn't carried over.
  EXPECT_EQ(out.columns().size(), 5u);
  EXPECT_EQ(out.getColumn("target")->dim(), 100u);

  auto with_context = dyadic(2, false, true).applyStateless(tokens({{10, 11, 12}}, Rows{{7, 8}}));
  // Joined with the context, the blocks are {7, 8, 10} and {11, 12}. Context tokens fill windows
  // but don't become targets, so 8 gives no sample.
  EXPECT_EQ(valuesOf<uint32_t>(with_context, "target"), (std::vector<uint32_t>{10, 12}));
  EXPECT_EQ(arrayRows<uint32_t>(with_context, "x_from_end_2"), (Rows{{7, 8}, {11}}));
  EXPECT_FALSE(with_context.containsColumn("x_from_start_1"));
  EXPECT_FALSE(with_context.containsColumn("before"));

  // A context of a whole block makes the first input token open the next one.
  auto aligned = dyadic(2, false, true).applyStateless(tokens({{10, 11}}, Rows{{7, 8, 9}}));
  EXPECT_EQ(valuesOf<uint32_t>(aligned, "target"), (std::vector<uint32_t>{11}));
}

TEST(DyadicInterval, CountsSamplesPerRowAndCarriesPrompts) {
  const uint64_t block = 5;  // n = 3
  const auto count = [&](size_t length) {
    return dyadic(3, false).applyStateless(tokens({std::vector<uint32_t>(length, 1)})).numRows();
  };
  EXPECT_EQ(count(0), 0u);
  EXPECT_EQ(count(1), 0u);
  EXPECT_EQ(count(block), block - 1);
  // The sixth token opens a new block alone and adds no sample; the seventh is the first to have a
  // predecessor there.
  EXPECT_EQ(count(block + 1), block - 1);
  EXPECT_EQ(count(block + 2), block);

  auto columns = tokens({{1, 2, 3}, {4, 5}});
  columns.setColumn("prompt", ArrayColumn<uint32_t>::make({{90, 91}, {92}}, 95));
  // With n = 1 blocks hold 2 tokens, so {1, 2, 3} yields only target 2 and {4, 5} yields 5. Each
  // sample takes the prompt of the row it came from.
  auto out =
      DyadicInterval("text", std::nullopt, "prompt", "w", "t", 1, false).applyStateless(columns);
  EXPECT_EQ(arrayRows<uint32_t>(out, "prompt"), (Rows{{90, 91}, {92}}));
  EXPECT_EQ(valuesOf<uint32_t>(out, "t"), (std::vector<uint32_t>{2, 5}));
  EXPECT_EQ(out.getColumn("prompt")->dim(), 95u);
  EXPECT_TRUE(out.containsColumn("wfrom_end_1"));
}

TEST(DyadicInterval, InferenceTakesTheWindowsOfTheWholeRow) {
  auto columns = tokens({{1, 2, 3, 4, 5}, {6}});
  columns.setColumn("keep", ArrayColumn<uint32_t>::make({{0}, {0}}));
  auto out = dyadic(3, true).inferenceFeaturization(columns);
  // Inference gives one output row per input row, and a row shorter than the window, such as {6},
  // is taken whole.
  EXPECT_EQ(arrayRows<uint32_t>(out, "x_from_end_4"), (Rows{{2, 3, 4, 5}, {6}}));
  EXPECT_EQ(arrayRows<uint32_t>(out, "x_from_start_2"), (Rows{{1, 2}, {6}}));
  EXPECT_EQ(arrayRows<uint32_t>(out, "x_from_end_1"), (Rows{{5}, {6}}));
  EXPECT_TRUE(out.containsColumn("keep"));
  EXPECT_TRUE(out.containsColumn("text"));

  const auto row = ArrayColumn<uint32_t>::make({{1, 2, 3, 4, 5}});
  EXPECT_EQ(row->row(0).range(1, 3), (std::vector<uint32_t>{2, 3}));
  // Ranges are half-open, so a start equal to the length is still valid and gives an empty result.
  EXPECT_EQ(row->row(0).range(5, 5), std::vector<uint32_t>{});
  for (const auto& [start, end] : std::vector<std::pair<size_t, size_t>>{{3, 2}, {0, 6}}) {
    expectError<std::out_of_range>([&] { row->row(0).range(start, end); },
                                   "Invalid range [" + std::to_string(start) + ", " +
                                       std::to_string(end) + ") for row with length 5.");
  }
}

TEST(DyadicInterval, SavedFormsRoundTripAndRefuseIntervalCounts) {
  const auto original =
      std::make_shared<DyadicInterval>("text", "before", "prompt", "x_", "target", 2, true);
  auto tree = original->toArchive();
  EXPECT_EQ(tree->getAs<std::string>("type"), "dyadic_interval");
  EXPECT_EQ(tree->getAs<std::string>("prompt_column"), "prompt");
  EXPECT_FALSE(dyadic(2, true).toArchive()->contains("context_column"));
  for (const auto& form : testing::rebuiltForms(original, false)) {
    auto columns = tokens({{10, 11, 12}}, Rows{{7}});
    columns.setColumn("prompt", ArrayColumn<uint32_t>::make({{1}}));
    // With context 7 the blocks are {7, 10, 11} and {12}; 12 stands alone, so only 10 and 11 are
    // targets.
    EXPECT_EQ(valuesOf<uint32_t>(form->applyStateless(columns), "target"),
              (std::vector<uint32_t>{10, 11}));
  }

  const auto bytes = testing::binaryBytes(*original);
  // Strings follow an 8-byte length, and a zero byte precedes each of the two optional names that
  // are set. The prompt comes last, after the interval count and the bidirectional flag.
  const std::string body(
      "\x04\0\0\0\0\0\0\0text\x00\x06\0\0\0\0\0\0\0before\x02\0\0\0\0\0\0\0x_"
      "\x06\0\0\0\0\0\0\0target\x02\0\0\0\0\0\0\0\x01\x00\x06\0\0\0\0\0\0\0prompt",
      75);
  EXPECT_EQ(bytes, body);
  // Every proper prefix of the bytes must throw, so a cut at a field boundary is caught too.
  for (size_t length = 0; length < bytes.size(); length++) {
    std::istringstream stream(bytes.substr(0, length));
    ar::BinaryInputArchive archive(stream);
    DyadicInterval loaded;
    EXPECT_ANY_THROW(archive(loaded));
  }
  std::istringstream stream(bytes);
  ar::BinaryInputArchive archive(stream);
  DyadicInterval loaded;
  archive(loaded);
  EXPECT_EQ(loaded.serialize(), original->serialize());

  const std::string refusal = "Invalid parameter: n_intervals must be between 1 and 64.";
  expectError<std::invalid_argument>([] { dyadic(0, false); }, refusal);
  expectError<std::invalid_argument>([] { dyadic(65, false); }, refusal);
  // At 64 the largest window is 2^63, the highest power of two that 64 bits can hold.
  EXPECT_NO_THROW(dyadic(64, false));
  expectError<std::invalid_argument>(
      [&] { DyadicInterval{*testing::withEntry(tree, "n_intervals", ar::u64(0))}; }, refusal);
  std::string zero = bytes;
  // The count starts at byte 51: 12 for "text", 1 + 14 for the context, 10 for the prefix and 14
  // for the target.
  zero.replace(51, 8, 8, '\0');
  std::istringstream zero_stream(zero);
  ar::BinaryInputArchive zero_archive(zero_stream);
  DyadicInterval refused;
  expectError<std::invalid_argument>([&] { zero_archive(refused); }, refusal);
}

}  // namespace
}  // namespace kestrin::data
