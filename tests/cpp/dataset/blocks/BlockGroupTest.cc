/*
 * Checks how a group of blocks acts as one featurizer for a row. The constructor refuses null
 * blocks and mixed column identifiers. Groups addressed by name need updateColumnNumbers with a
 * header before they can read CSV rows, while map rows are read by name directly. Building a
 * vector then gives each block its own segment, with feature indices shifted by the dimensions of
 * the blocks before it. The blocks are shared pointers, so the tests keep their own handles and
 * look at what the group did to them.
 */
#include "dataset/blocks/BlockGroup.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/ExpectError.h"
#include "dataset/TestBlocks.h"
#include "dataset/blocks/PlaceholderBlock.h"
#include "dataset/columns/CsvBatchRef.h"
#include "dataset/columns/MapBatchRef.h"
#include "dataset/vectors/HashedSegmentedFeatureVector.h"
#include "dataset/vectors/SegmentedDenseFeatureVector.h"
#include "dataset/vectors/SegmentedSparseFeatureVector.h"

namespace kestrin::dataset {
namespace {

using testing::expectError;
using testing::named;
using testing::NumberColumnsBlock;
using testing::numbered;

const char* const kMixedKinds =
    "Blocks must be either all initialized with a column name or all initialized with a column "
    "number.";

// Makes a block with one feature per column, so its dimension equals the number of columns given.
// The flag decides whether it counts as dense when the group picks a vector kind.
std::shared_ptr<NumberColumnsBlock> block(std::vector<ColumnIdentifier> columns,
                                          bool dense = false) {
  return std::make_shared<NumberColumnsBlock>(std::move(columns), dense);
}

TEST(BlockGroup, ExpectsOneMoreColumnThanTheLargestNumber) {
  // The largest column number is 5, so rows need 6 columns although just three are read. The
  // feature dimension is 2 + 1 = 3.
  BlockGroup by_number({block(numbered({0, 2})), block(numbered({5}))});
  EXPECT_EQ(by_number.expectedNumColumns(), 6u);
  EXPECT_EQ(by_number.featureDim(), 3u);
  EXPECT_FALSE(by_number.isDense());

  auto first = block(named({"a", "c"}));
  BlockGroup by_name({first, block(named({"f"}))});
  // Names have no position until a header is seen, so the count stays 0. Afterwards "f" is column
  // 5 and the count is 6.
  EXPECT_EQ(by_name.expectedNumColumns(), 0u);
  by_name.updateColumnNumbers(HeaderColumnMap("a,b,c,d,e,f,g", ','));
  EXPECT_EQ(by_name.expectedNumColumns(), 6u);
  EXPECT_TRUE(first->columns()[1].hasName());
  // The number is written into the shared block itself and the name is kept beside it.
  EXPECT_EQ(first->columns()[1].number(), 2u);
}

TEST(BlockGroup, KeepsWhatResolvedBeforeAnUnknownName) {
  auto first = block(named({"a"}));
  auto second = block(named({"b", "x"}));
  BlockGroup group({first, second});
  // Blocks are resolved in order, so "a" and "b" already have their numbers when "x" fails.
  // Nothing is rolled back, but the group's expected column count stays 0.
  expectError<std::runtime_error>([&] { group.updateColumnNumbers(HeaderColumnMap("a,b", ',')); },
                                  "Expected a column named 'x' in header but could not find it.");
  EXPECT_EQ(first->columns()[0].number(), 0u);
  EXPECT_EQ(second->columns()[0].number(), 1u);
  EXPECT_FALSE(second->columns()[1].hasNumber());
  EXPECT_EQ(group.expectedNumColumns(), 0u);
}

TEST(BlockGroup, RefusesIdentifiersOfMixedKinds) {
  // An identifier with neither name nor number is not treated as a number: it clashes with
  // numbered blocks in either order, yet is accepted beside named ones below.
  auto no_columns = std::make_shared<PlaceholderBlock>("p", 1, false, ColumnIdentifier());
  struct Case {
    std::vector<BlockPtr> blocks;
    std::string message;
  };
  // The first case mixes kinds inside a single block and has its own message. The others mix them
  // between blocks.
  for (const auto& [blocks, message] : std::vector<Case>{
           {{block({ColumnIdentifier(1), ColumnIdentifier(std::string("a"))})},
            "ColumnIdentifiers are inconsistent; some have numbers/names while others don't."},
           {{block(numbered({1})), block(named({"a"}))}, kMixedKinds},
           {{block(named({"a"})), block(numbered({1}))}, kMixedKinds},
           {{no_columns, block(numbered({1}))}, kMixedKinds},
           {{block(numbered({1})), no_columns}, kMixedKinds},
       }) {
    expectError<std::invalid_argument>([&] { BlockGroup group(blocks); }, message);
  }
  EXPECT_EQ(BlockGroup({no_columns, block(named({"a"}))}).expectedNumColumns(), 0u);
  expectError<std::invalid_argument>([] { BlockGroup group({nullptr}); },
                                     "Cannot build a block group with a null block.");
}

TEST(BlockGroup, ChoosesTheVectorKind) {
  struct Case {
    BlockGroup group;
    uint32_t feature_dim;
    // A reference, because std::type_info cannot be copied.
    const std::type_info& kind;
  };
  // A hash range decides first: it sets the dimension and gives a hashed vector even for dense
  // blocks or none. Otherwise one block that is not dense is enough for a sparse vector, and an
  // empty group counts as dense with dimension 0.
  const std::vector<Case> cases{
      {BlockGroup({block(numbered({0}), true), block(numbered({1}), true)}, 1000), 1000,
       typeid(HashedSegmentedFeatureVector)},
      {BlockGroup({block(numbered({0}), true), block(numbered({1}), true)}), 2,
       typeid(SegmentedDenseFeatureVector)},
      {BlockGroup({block(numbered({0}), true), block(numbered({1}))}), 2,
       typeid(SegmentedSparseFeatureVector)},
      {BlockGroup(), 0, typeid(SegmentedDenseFeatureVector)},
      {BlockGroup({}, 7), 7, typeid(HashedSegmentedFeatureVector)},
  };
  for (const auto& [group, feature_dim, kind] : cases) {
    EXPECT_EQ(group.featureDim(), feature_dim);
    auto vector = group.makeSegmentedFeatureVector(false);
    EXPECT_EQ(typeid(*vector), kind);
  }
  const std::vector<std::string> lines{"1"};
  CsvBatchRef batch(lines, ',', std::nullopt);
  EXPECT_EQ(BlockGroup().buildSegmentedFeatureVector(batch.at(0), false)->toVornVector().len, 0u);

  expectError<std::invalid_argument>([] { BlockGroup group({}, 0); },
                                     "Invalid parameter: hash_range must be greater than 0.");
}

TEST(BlockGroup, BuildsOneVectorFromCsvAndFromMapRows) {
  const std::vector<std::string> lines{"4,5,6"};
  const MapInputBatch maps{{{"a", "4"}, {"b", "5"}, {"c", "6"}}};
  CsvBatchRef csv(lines, ',', 3);
  MapBatchRef map_rows(maps);

  BlockGroup by_number({block(numbered({0, 1})), block(numbered({2}))});
  BlockGroup by_name({block(named({"a", "b"})), block(named({"c"}))});
  const auto from_csv = by_number.buildSegmentedFeatureVector(csv.at(0), true);
  const auto from_map = by_name.buildSegmentedFeatureVector(map_rows.at(0), true);
  const std::unordered_map<uint32_t, float> expected{{0, 4}, {1, 5}, {2, 6}};
  EXPECT_EQ(from_csv->entries(), expected);
  EXPECT_EQ(from_map->entries(), expected);
  // Each feature index maps to its block and the feature's place in that block. Index 2 is the
  // first feature of the second block, hence {1, 0}.
  EXPECT_EQ(from_map->getSegmentFeatureMap(),
            (SegmentFeatureMap{{0, {0, 0}}, {1, {0, 1}}, {2, {1, 0}}}));
}

TEST(BlockGroup, PlaceholderShiftsLaterBlocksAndWritesNothing) {
  const std::vector<std::string> lines{"4,5"};
  CsvBatchRef csv(lines, ',', std::nullopt);
  // The placeholder takes up indices 1 to 10 without writing them, so the last block's value lands
  // at 11 and the total is 1 + 10 + 1 = 12.
  auto placeholder = std::make_shared<PlaceholderBlock>("gap", 10, false, ColumnIdentifier(0));
  BlockGroup group({block(numbered({0})), placeholder, block(numbered({1}))});
  EXPECT_EQ(group.featureDim(), 12u);
  EXPECT_EQ(group.buildSegmentedFeatureVector(csv.at(0), false)->entries(),
            (std::unordered_map<uint32_t, float>{{0, 4}, {11, 5}}));
}

TEST(BlockGroup, StartsEveryBlockOnceABatch) {
  auto first = block(numbered({0}));
  auto second = block(numbered({0}));
  // The first block is listed twice and is started once for each listing, so it counts 2. The
  // group does not look for repeated pointers.
  BlockGroup group({first, second, first});
  const std::vector<std::string> lines{"1"};
  CsvBatchRef batch(lines, ',', std::nullopt);
  group.prepareForBatch(batch);
  EXPECT_EQ(first->batch_starts, 2u);
  EXPECT_EQ(second->batch_starts, 1u);
}

}  // namespace
}  // namespace kestrin::dataset
