/*
 * Checks a transformation that unrolls paired source and target sequences into one row per step,
 * where the features are the source prefix and the label encodes both step and target token. For a
 * vocabulary of V tokens a step owns V + 1 labels, the last of which marks the end of the
 * sequence. The tests cover unrolling, input checks, the label helpers and the saved forms. A
 * recurring concern is that labels must fit in 32 bits.
 */
#include "data/transformations/sequence/Recurrence.h"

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

namespace kestrin::data {
namespace {

using testing::arrayRows;
using testing::expectError;
using testing::valuesOf;
using Rows = std::vector<std::vector<uint32_t>>;

// The names are built from source.size() before source is moved from. They let a test see which
// input row an output row came from.
ColumnMap recurrenceSequences(Rows source, Rows target, std::optional<size_t> target_dim = 5) {
  std::vector<std::string> names;
  for (size_t i = 0; i < source.size(); i++) {
    names.push_back("row" + std::to_string(i));
  }
  return ColumnMap({{"src", ArrayColumn<uint32_t>::make(std::move(source), 100)},
                    {"tgt", ArrayColumn<uint32_t>::make(std::move(target), target_dim)},
                    {"name", ValueColumn<std::string>::make(std::move(names))}});
}

Recurrence recurrence(uint64_t max_seq_len) {
  return Recurrence("src", "tgt", "prefix", "label", 5, max_seq_len);
}

TEST(Recurrence, UnrollsEachSequenceIntoOneRowPerStep) {
  auto out = recurrence(3).applyStateless(
      recurrenceSequences({{11, 12}, {}, {13, 14, 15, 16}}, {{2, 4}, {}, {0, 1, 2, 3}}));
  EXPECT_EQ(arrayRows<uint32_t>(out, "prefix"), (Rows{{}, {11}, {11, 12}, {}, {}, {13}, {13, 14}}));
  // The label is step * 6 + token. Targets {2, 4} give 2, 6 + 4 = 10 and the end marker 12 + 5 =
  // 17; the empty row gives just the marker 5. The four-token row is cut at three steps, so it has
  // no end marker.
  EXPECT_EQ(valuesOf<uint32_t>(out, "label"), (std::vector<uint32_t>{2, 10, 17, 5, 0, 7, 14}));
  EXPECT_EQ(valuesOf<std::string>(out, "name"),
            (std::vector<std::string>{"row0", "row0", "row0", "row1", "row2", "row2", "row2"}));
  EXPECT_EQ(out.getColumn("label")->dim(), 18u);
  EXPECT_EQ(out.getColumn("prefix")->dim(), 100u);

  // With two steps allowed, two tokens use them all and the end marker is left out.
  auto two = recurrence(2).applyStateless(recurrenceSequences({{11, 12}}, {{2, 4}}));
  EXPECT_EQ(arrayRows<uint32_t>(two, "prefix"), (Rows{{}, {11}}));
  EXPECT_EQ(valuesOf<uint32_t>(two, "label"), (std::vector<uint32_t>{2, 10}));

  auto none = recurrence(0).applyStateless(recurrenceSequences({{11, 12}, {}}, {{2, 4}, {}}));
  EXPECT_EQ(none.numRows(), 0u);
  // The dimension is (5 + 1) * max_seq_len, so it is 0 here and 18 for three steps.
  EXPECT_EQ(none.getColumn("label")->dim(), 0u);
}

TEST(Recurrence, ChecksTheTargetColumnAndEveryRowsLengths) {
  expectError<std::invalid_argument>(
      [] { recurrence(3).applyStateless(recurrenceSequences({{1}}, {{1}}, std::nullopt)); },
      "Recurrence: Expected target column to have a dimension.");
  expectError<std::invalid_argument>(
      [] { recurrence(3).applyStateless(recurrenceSequences({{1}}, {{1}}, 6)); },
      "Recurrence: Expected target vocab size 5 but received target column with dimension 6");
  auto mismatched = recurrenceSequences({{1, 2}, {3}}, {{1}, {3}});
  // Row 1 matches; the error names the first row whose lengths differ, with the source length
  // before the target's.
  expectError<std::invalid_argument>(
      [&] { recurrence(3).applyStateless(mismatched); },
      "Recurrence error: source is not the same size as target (2 vs. 1) in row 0.");
  EXPECT_FALSE(mismatched.containsColumn("label"));

  // (V + 1) * L up to 2^32 labels fit in 32 bits; one more would wrap.
  const std::string refusal =
      "Invalid parameter: (target_vocab_size + 1) * max_seq_len must be at most 2^32.";
  EXPECT_NO_THROW(Recurrence("s", "t", "p", "l", 4294967295U, 1));
  // (2^31 - 1 + 1) * 2 is exactly 2^32, and the highest label is then 2^32 - 1. Raising the
  // vocabulary by one gives 2^32 + 2, which is refused.
  EXPECT_NO_THROW(Recurrence("s", "t", "p", "l", (1U << 31) - 1, 2));
  expectError<std::invalid_argument>([&] { Recurrence("s", "t", "p", "l", 1U << 31, 2); }, refusal);
  expectError<std::invalid_argument>([&] { Recurrence("s", "t", "p", "l", uint64_t(1) << 32, 1); },
                                     refusal);
  // V + 1 wraps to 0 even in 64 bits here, so a check on the plain product would let it through.
  expectError<std::invalid_argument>([&] { Recurrence("s", "t", "p", "l", UINT64_MAX, 3); },
                                     refusal);
  // Zero steps produce no labels, so the vocabulary size doesn't matter.
  EXPECT_NO_THROW(Recurrence("s", "t", "p", "l", UINT64_MAX, 0));
}

TEST(Recurrence, LabelsAndStepsFollowTheBlocks) {
  const auto unrolled = recurrence(3);
  for (uint32_t label = 0; label < 18; label++) {
    // The end marker is the last label of each block of six.
    EXPECT_EQ(unrolled.isEOS(label), label == 5 || label == 11 || label == 17) << label;
  }
  EXPECT_EQ(unrolled.toLabel(4, 1), 10u);
  // Positions beyond the last step share its block: 9 is treated as 2, giving 12 + 4 = 16.
  EXPECT_EQ(unrolled.toLabel(4, 9), 16u);
  // An empty sequence still takes one step for its end marker. Length 2 takes 2 + 1 = 3, and
  // length 7 is held to the limit of 3.
  EXPECT_EQ(unrolled.stepCount(0), 1u);
  EXPECT_EQ(unrolled.stepCount(2), 3u);
  EXPECT_EQ(unrolled.stepCount(7), 3u);
  // The block size is 2^32 here, too large for 32 bits, so the test for the end marker needs wider
  // arithmetic.
  EXPECT_TRUE(Recurrence("s", "t", "p", "l", 4294967295U, 1).isEOS(4294967295U));
}

TEST(Recurrence, SavedFormsRoundTripAndRefuseWrappingLabels) {
  const auto original = std::make_shared<Recurrence>("src", "tgt", "prefix", "label", 5, 3);
  auto tree = original->toArchive();
  EXPECT_EQ(tree->getAs<std::string>("type"), "recurrence");
  EXPECT_EQ(tree->getAs<uint64_t>("target_vocab_size"), 5u);
  EXPECT_EQ(tree->getAs<uint64_t>("max_seq_len"), 3u);
  for (const auto& form : testing::rebuiltForms(original, true)) {
    auto out = form->applyStateless(recurrenceSequences({{11, 12}}, {{2, 4}}));
    EXPECT_EQ(valuesOf<uint32_t>(out, "label"), (std::vector<uint32_t>{2, 10, 17}));
  }

  auto bytes = testing::binaryBytes(TransformationPtr(original));
  EXPECT_NE(bytes.find("kestrin::data::Recurrence"), std::string::npos);
  // The four names take 11 + 11 + 14 + 13 = 49 bytes, and the two 8-byte sizes bring the body to
  // 65.
  const std::string body(
      "\x03\0\0\0\0\0\0\0src\x03\0\0\0\0\0\0\0tgt\x06\0\0\0\0\0\0\0prefix"
      "\x05\0\0\0\0\0\0\0label\x05\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0",
      65);
  EXPECT_EQ(bytes.substr(bytes.size() - body.size()), body);
  testing::expectDamagedBytesRaise(original);

  // The vocabulary size fills the first 8 of the last 16 bytes, lowest byte first, so this is its
  // fifth byte and adds 2^32.
  bytes[bytes.size() - 12] = 1;  // target_vocab_size 2^32 + 5
  EXPECT_THROW(testing::pointerFromBinaryBytes<Transformation>(bytes), std::invalid_argument);
  // (5 + 1) * 2^30 exceeds 2^32, though either factor alone would fit.
  EXPECT_THROW(Recurrence(*testing::withEntry(tree, "max_seq_len", ar::u64(1U << 30))),
               std::invalid_argument);

  State state;
  const ColumnMap row = recurrenceSequences({{1}}, {{1}});
  ExplanationMap explanations(ColumnMap({{"x", ValueColumn<uint32_t>::make({1})}}));
  expectError<std::runtime_error>([&] { original->buildExplanationMap(row, state, explanations); },
                                  "RCA is not supported for this transformation.");
}

}  // namespace
}  // namespace kestrin::data
