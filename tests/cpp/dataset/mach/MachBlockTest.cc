/*
 * Checks a block that reads entity ids from a column and writes the buckets a MACH index gives
 * them as features of value 1. Expected features come from the index itself through bucketsOf, so
 * the tests do not depend on particular hashes. The index is held by shared pointer, so the tests
 * can swap it and check that two blocks still share it after archiving.
 */
#include "dataset/mach/MachBlock.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "dataset/BlockChecks.h"
#include "utils/Exceptions.h"

namespace kestrin::dataset::mach {
namespace {

using testing::expectError;
using testing::Feature;
using testing::segmentOf;

std::vector<Feature> bucketsOf(const MachIndex& index, const std::vector<uint32_t>& entities) {
  std::vector<Feature> features;
  // Buckets are listed entity by entity without merging, so entities 3 and 5 with three hashes
  // each give six features in that order.
  for (uint32_t entity : entities) {
    for (uint32_t bucket : index.getHashes(entity)) {
      features.emplace_back(bucket, 1.0F);
    }
  }
  return features;
}

TEST(MachBlock, WritesTheBucketsOfEveryEntity) {
  auto index = MachIndex::make(100, 3, 20);
  MachBlock block(ColumnIdentifier(0), index);
  EXPECT_EQ(block.featureDim(), 100u);
  struct Case {
    std::string cell;
    std::vector<uint32_t> entities;
  };
  // Text after the number is ignored, so 7a gives 7, and a cell without a number gives entity 0.
  for (const auto& [cell, entities] :
       std::vector<Case>{{"12", {12}}, {" 7", {7}}, {"7a", {7}}, {"abc", {0}}, {"", {0}}}) {
    EXPECT_EQ(segmentOf(block, {cell}), bucketsOf(*index, entities)) << cell;
  }
  MachBlock delimited(ColumnIdentifier(0), index, ';');
  EXPECT_EQ(segmentOf(delimited, {"3;5"}), bucketsOf(*index, {3, 5}));

  // The index holds entity 5 alone. The cell x reads as 0, which is looked up like a real id and
  // refused as absent.
  auto without_zero = std::make_shared<MachIndex>(MachIndex::EntityToHashes{{5, {1, 2}}}, 10, 2);
  MachBlock missing(ColumnIdentifier(0), without_zero);
  expectError<std::invalid_argument>([&] { segmentOf(missing, {"x"}); },
                                     "Invalid entity in index: 0.");
  EXPECT_THROW(MachBlock(ColumnIdentifier(0), nullptr), std::invalid_argument);
}

TEST(MachBlock, TakesOnlyAnIndexOfTheSameBucketCount) {
  auto index = MachIndex::make(100, 3, 20);
  MachBlock block(ColumnIdentifier(0), index);
  expectError<std::invalid_argument>(
      [&] { block.setIndex(MachIndex::make(50, 3, 20)); },
      "Output range mismatch in new index. Index output range should be 100 but provided an "
      "index with range = 50.");
  EXPECT_EQ(block.index(), index);
  EXPECT_EQ(segmentOf(block, {"4"}), bucketsOf(*index, {4}));

  // Five hashes instead of three are accepted, since they change how many features a cell gives
  // but not the range of 100 they fall in.
  auto replacement = MachIndex::make(100, 5, 20, 7);
  block.setIndex(replacement);
  EXPECT_EQ(block.featureDim(), 100u);
  EXPECT_EQ(segmentOf(block, {"4"}), bucketsOf(*replacement, {4}));
  EXPECT_EQ(segmentOf(block, {"4"}).size(), 5u);

  const std::vector<std::string> fields{"4"};
  expectError<exceptions::NotImplemented>(
      [&] { block.explainFeature(0, RowSampleRef(fields)); },
      "Function not yet implemented: Explainability not supported.");
}

TEST(MachBlock, SharesItsIndexAfterReading) {
  auto index = MachIndex::make(16, 2, 10);
  BlockPtr one = std::make_shared<MachBlock>(ColumnIdentifier(0), index);
  BlockPtr two = std::make_shared<MachBlock>(ColumnIdentifier(1), index, ';');
  const auto [mach_one, mach_two] =
      testing::twoReadTogether<MachBlock>(testing::oneArchiveOf({one, two}));
  ASSERT_NE(mach_one, nullptr);
  ASSERT_NE(mach_two, nullptr);
  // This compares pointers, so two equal copies of the index would fail.
  EXPECT_EQ(mach_one->index(), mach_two->index());
  testing::expectSameFeaturesAfterReading({one, two}, {"1,2;3", "9,0"});

  const std::string bytes = testing::binaryBytes(one);
  // Cuts the bytes before the first word 0x80000002. The zero word put there instead reads back as
  // a block with no index.
  const std::string prefix =
      bytes.substr(0, bytes.find(testing::littleEndianBytes<uint32_t>(0x80000002)));
  expectError<std::invalid_argument>(
      [&] {
        testing::pointerFromBinaryBytes<Block>(prefix + testing::littleEndianBytes<uint32_t>(0));
      },
      "Corrupt archive: a MACH block has no index.");
}

}  // namespace
}  // namespace kestrin::dataset::mach
