/*
 * Checks a transformation that swaps entity ids for the buckets a MachIndex assigns them, row by
 * row. The index reaches the label through the State passed to apply, so one label can run against
 * different states. The tests share one small index that knows only entities 3 and 7, and cover
 * the mapping, the order in which bad inputs are reported, the skipping of unknown ids, and the
 * tree and binary forms.
 */
#include "data/transformations/mach/MachLabel.h"

#include <gtest/gtest.h>

#include "archive/ArchiveTree.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ValueColumn.h"
#include "data/state/State.h"
#include "dataset/mach/MachIndex.h"

namespace kestrin::data {
namespace {

using testing::expectError;
using Rows = std::vector<std::vector<uint32_t>>;

// Entity 7's buckets are listed as 4 then 2, out of numeric order, so a result that sorted them
// would fail the comparisons.
std::shared_ptr<dataset::mach::MachIndex> index() {
  return std::make_shared<dataset::mach::MachIndex>(
      dataset::mach::MachIndex::EntityToHashes{{3, {0, 1}}, {7, {4, 2}}}, 6, 2);
}

Rows bucketsOf(const ColumnMap& columns) {
  auto column = std::dynamic_pointer_cast<ArrayColumn<uint32_t>>(columns.getColumn("buckets"));
  return column->data();
}

TEST(MachLabel, ReplacesEachRowsIdsByTheirBuckets) {
  State state(index());
  MachLabel label("ids", "buckets");
  ColumnMap columns({{"ids", ArrayColumn<uint32_t>::make({{7, 3}, {}, {3}})},
                     {"other", ValueColumn<float>::make({1, 2, 3})}});
  auto labelled = label.apply(columns, state);
  // Row {7, 3} joins 7's buckets {4, 2} and 3's {0, 1} in the order of the ids. The empty row
  // stays, which keeps the rows aligned with the other columns.
  EXPECT_EQ(bucketsOf(labelled), (Rows{{4, 2, 0, 1}, {}, {0, 1}}));
  EXPECT_EQ(labelled.getColumn("buckets")->dim(), 6u);
  EXPECT_TRUE(labelled.containsColumn("other"));

  // A value column of ids is read as rows of one id.
  ColumnMap single({{"ids", ValueColumn<uint32_t>::make({3, 7})}});
  EXPECT_EQ(bucketsOf(label.apply(single, state)), (Rows{{0, 1}, {4, 2}}));
}

TEST(MachLabel, ReportsMissingInputsInOrder) {
  MachLabel label("ids", "buckets");
  State without_index;
  ColumnMap unrelated({{"x", ValueColumn<uint32_t>::make({1})}});
  // Column and index are both absent here, so the message proves that the column is looked up
  // first.
  expectError<std::invalid_argument>(
      [&] { label.apply(unrelated, without_index); },
      "Unable to find column with name 'ids'. ColumnMap contains columns ['x'].");

  ColumnMap ids({{"ids", ArrayColumn<uint32_t>::make({{3}, {9}})}});
  expectError<std::invalid_argument>([&] { label.apply(ids, without_index); },
                                     "Transformation state does not contain MachIndex.");
  State state(index());
  expectError<std::invalid_argument>([&] { label.apply(ids, state); },
                                     "Invalid entity in index: 9.");
}

TEST(MachLabel, SkippingUnknownIdsKeepsTheBucketsOfKnownOnes) {
  State state(index());
  MachLabel label("ids", "buckets", MachLabel::UnknownIds::Skip);
  ColumnMap ids({{"ids", ArrayColumn<uint32_t>::make({{9, 7}, {9}, {3}})}});
  // Row {9} becomes an empty row rather than vanishing.
  EXPECT_EQ(bucketsOf(label.apply(ids, state)), (Rows{{4, 2}, {}, {0, 1}}));

  auto tree = label.toArchive();
  EXPECT_TRUE(tree->getAs<bool>("skip_unknown_ids"));
  // Id 9 would make the rebuilt label throw if the tree had lost the skip setting.
  EXPECT_EQ(bucketsOf(Transformation::fromArchive(*tree)->apply(ids, state)),
            (Rows{{4, 2}, {}, {0, 1}}));
  // A refusing label's tree stays as it always was.
  EXPECT_FALSE(MachLabel("ids", "buckets").toArchive()->contains("skip_unknown_ids"));
}

TEST(MachLabel, RebuildsFromBothSavedForms) {
  MachLabel label("doc_ids", "labels");
  auto tree = label.toArchive();
  EXPECT_EQ(tree->getAs<std::string>("type"), "mach_label");
  auto rebuilt = Transformation::fromArchive(*tree);
  ASSERT_NE(std::dynamic_pointer_cast<MachLabel>(rebuilt), nullptr);
  EXPECT_EQ(rebuilt->toArchive()->getAs<std::string>("input_column"), "doc_ids");

  TransformationPtr pointer = std::make_shared<MachLabel>(label);
  const auto bytes = testing::binaryBytes(pointer);
  EXPECT_NE(bytes.find("kestrin::data::MachLabel"), std::string::npos);
  // Two 8-byte lengths plus 7 and 6 characters make 29. The explicit count is needed because the
  // literal contains zero bytes.
  EXPECT_EQ(bytes.substr(bytes.size() - 29),
            std::string("\x07\0\0\0\0\0\0\0doc_ids\x06\0\0\0\0\0\0\0labels", 29));
  auto restored = testing::pointerFromBinaryBytes<Transformation>(bytes);
  EXPECT_EQ(restored->toArchive()->getAs<std::string>("output_column"), "labels");
}

}  // namespace
}  // namespace kestrin::data
