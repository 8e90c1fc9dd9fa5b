/*
 * Checks the featurizer that runs groups of column blocks over rows and yields one vector per
 * group and row. Lines are split and checked for width, while map rows are read by column name;
 * both then pass through the same groups. A header resolves named columns to numbers and from then
 * on fixes the row width. Other tests cover parallel and serial runs, errors raised inside rows,
 * and tracing a feature back to its column. The last ones pin the stored bytes, including blocks
 * shared between groups, and the stored forms that loading refuses.
 */
#include "dataset/featurizers/TabularFeaturizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "dataset/TestBlocks.h"
#include "dataset/blocks/PlaceholderBlock.h"
#include "dataset/columns/MapBatchRef.h"
#include "dataset/columns/RowSampleRef.h"
#include "dataset/featurizers/NoOpAugmentation.h"

namespace kestrin::dataset {
namespace {

using testing::binaryBytes;
using testing::expectError;
using testing::named;
using testing::NumberColumnsBlock;
using testing::numbered;
using testing::pointerFromBinaryBytes;

using Lists = std::vector<std::vector<VornVector>>;

// Each listed column yields one value, in list order, so activations[k] belongs to the k-th column
// given here and not to column k of the row.
BlockPtr numbers(std::vector<ColumnIdentifier> columns, bool dense = false) {
  return std::make_shared<NumberColumnsBlock>(std::move(columns), dense);
}

// Vectors are compared by their printed form, run together in order.
std::string text(const std::vector<VornVector>& vectors) {
  std::ostringstream out;
  for (const VornVector& vector : vectors) {
    out << vector;
  }
  return out.str();
}

// For 2 expected columns and the field x this gives: Expected 2 columns in each row of the
// dataset. Found row with 1 columns: "x".
std::string expectedColumnsError(uint32_t expected, const std::vector<std::string>& fields) {
  std::string message = "Expected " + std::to_string(expected) +
                        " columns in each row of the dataset. Found row with " +
                        std::to_string(fields.size()) + " columns:";
  for (const auto& field : fields) {
    message += " \"" + field + "\"";
  }
  return message;
}

TEST(TabularFeaturizer, KeepsLineOrderInParallelAndInSerial) {
  std::vector<std::string> lines;
  for (int i = 0; i < 300; i++) {
    // Row i holds i, 2i and i % 7, so the values checked below reveal a misplaced row. Row 10, for
    // example, is 10,20,3.
    lines.push_back(std::to_string(i) + "," + std::to_string(2 * i) + "," + std::to_string(i % 7));
  }
  std::vector<Lists> outputs;
  for (bool parallel : {true, false}) {
    // The last argument switches between parallel and serial work. The first group joins two
    // blocks, which puts column 1 at activations[1].
    TabularFeaturizer featurizer({BlockGroup({numbers(numbered({0})), numbers(numbered({1}))}),
                                  BlockGroup({numbers(numbered({2}), true)})},
                                 false, ',', parallel);
    outputs.push_back(featurizer.featurize(lines));
  }
  for (const Lists& output : outputs) {
    ASSERT_EQ(output.size(), 2u);
    ASSERT_EQ(output[0].size(), lines.size());
    ASSERT_EQ(output[1].size(), lines.size());
    for (int i = 0; i < 300; i++) {
      EXPECT_EQ(output[0][i].activations[1], 2 * i);
      EXPECT_EQ(output[1][i].activations[0], i % 7);
      EXPECT_TRUE(output[1][i].isDense());
    }
  }
  // Beyond the sampled values, the complete printed output of both runs must agree.
  EXPECT_EQ(text(outputs[0][0]), text(outputs[1][0]));
  EXPECT_EQ(text(outputs[0][1]), text(outputs[1][1]));
}

TEST(TabularFeaturizer, RethrowsTheLastFailingRowWhenSerial) {
  TabularFeaturizer serial({BlockGroup({numbers(numbered({1}))})}, false, ',', false);
  TabularFeaturizer parallel({BlockGroup({numbers(numbered({1}))})}, false, ',', true);
  // Reading column 1 needs two columns, so x, y and z fail. The serial run carries on past a
  // failure and each later error replaces the earlier one, which leaves z. In parallel the order
  // is not fixed, so any of the three may be reported.
  const std::vector<std::string> lines{"1,2", "x", "3,4", "y", "5,6", "z"};
  expectError<std::invalid_argument>([&] { serial.featurize(lines); },
                                     expectedColumnsError(2, {"z"}));
  try {
    parallel.featurize(lines);
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::invalid_argument& error) {
    const std::string message = error.what();
    EXPECT_TRUE(message == expectedColumnsError(2, {"x"}) ||
                message == expectedColumnsError(2, {"y"}) ||
                message == expectedColumnsError(2, {"z"}))
        << message;
  }
}

TEST(TabularFeaturizer, RefusesEmptyBatches) {
  TabularFeaturizer featurizer({BlockGroup({numbers(numbered({0}))})});
  const MapInputBatch no_rows;
  MapBatchRef empty(no_rows);
  // The conversion names a column that its header lacks, yet the empty batch is reported: that
  // check comes before the header lookup.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { featurizer.featurize({}); },
           [&] { featurizer.featurizeBatch(empty); },
           [&] { featurizer.convertToMapInputBatch({}, "out", "missing", "a,b"); },
       }) {
    expectError<std::invalid_argument>(call, "Cannot featurize empty batch.");
  }
}

TEST(TabularFeaturizer, TakesTheRowWidthFromTheHeaderOnceSet) {
  TabularFeaturizer by_number({BlockGroup({numbers(numbered({0, 3}))})});
  // Without a header the width is the highest column number plus one, here 3 + 1 = 4. It is an
  // exact width, so five fields fail as well.
  EXPECT_EQ(by_number.expectedNumCols(), 4u);
  EXPECT_EQ(by_number.featurize({"1,2,3,4"})[0][0].activations[1], 4);
  expectError<std::invalid_argument>([&] { by_number.featurize({"1,2,3,4,5"}); },
                                     expectedColumnsError(4, {"1", "2", "3", "4", "5"}));

  // The blocks still need just four columns, but the header's six now decide, and a line of four
  // is refused.
  by_number.setHeader("a,b,c,d,e,f");
  EXPECT_EQ(by_number.numColsInHeader(), 6u);
  EXPECT_EQ(by_number.featurize({"1,2,3,4,5,6"})[0].size(), 1u);
  expectError<std::invalid_argument>([&] { by_number.featurize({"1,2,3,4"}); },
                                     expectedColumnsError(6, {"1", "2", "3", "4"}));

  // Named columns without a header expect 0 columns, so every line fails.
  TabularFeaturizer by_name({BlockGroup({numbers(named({"b"}))})}, true);
  expectError<std::invalid_argument>([&] { by_name.featurize({"1"}); },
                                     expectedColumnsError(0, {"1"}));
  // A repeated name counts once.
  by_name.setHeader("a,b,a");
  EXPECT_EQ(by_name.expectedNumCols(), 2u);
  // The header puts b at position 1, so the value 8 is picked.
  EXPECT_EQ(by_name.featurize({"7,8"})[0][0].activations[0], 8);
  expectError<std::invalid_argument>([&] { by_name.featurize({"7,8,9"}); },
                                     expectedColumnsError(2, {"7", "8", "9"}));
  expectError<std::runtime_error>([&] { by_name.setHeader("a,c"); },
                                  "Expected a column named 'b' in header but could not find it.");
  // Both headers count 2 columns, so this value cannot tell the old from the new. The next test
  // separates them with 3 against 4.
  EXPECT_EQ(by_name.numColsInHeader(), 2u);
  EXPECT_EQ(by_name.expectedNumCols(), 0u);
}

// A failed header keeps its own column count and the expected count of the
// groups resolved before the missing name.
TEST(TabularFeaturizer, AFailedHeaderCountsTheGroupsBeforeTheMissingName) {
  TabularFeaturizer featurizer(
      {BlockGroup({numbers(named({"a"}))}), BlockGroup({numbers(named({"b"}))})}, true);
  // Here a is at 2 and b at 3, so the groups need 3 and 4 columns and the larger number is kept.
  featurizer.setHeader("x,y,a,b");
  EXPECT_EQ(featurizer.numColsInHeader(), 4u);
  EXPECT_EQ(featurizer.expectedNumCols(), 4u);
  expectError<std::runtime_error>([&] { featurizer.setHeader("a,q,r"); },
                                  "Expected a column named 'b' in header but could not find it.");
  EXPECT_EQ(featurizer.numColsInHeader(), 3u);
  // Resolving a at position 0 needs one column. The missing b stops the update there, and the
  // earlier value of 4 is already gone.
  EXPECT_EQ(featurizer.expectedNumCols(), 1u);
}

TEST(TabularFeaturizer, FeaturizesSingleRowsAndMapRows) {
  TabularFeaturizer featurizer(
      {BlockGroup({numbers(named({"x", "y"}))}, 100000), BlockGroup({numbers(named({"y"}))})});
  // A group with a hash range reports that range as its dimension; the other reports the single
  // value of its block.
  EXPECT_EQ(featurizer.getDimensions(), (std::vector<uint32_t>{100000, 1}));
  EXPECT_EQ(featurizer.numDatasets(), 2u);

  // No header is set: map rows are looked up by name, so the named blocks need no numbers.
  const MapInputBatch rows{{{"x", "3"}, {"y", "5"}}};
  MapBatchRef batch(rows);
  // A sample gives one vector per group, while a batch gives one list of vectors per group. With a
  // single row the two must print the same.
  const std::vector<VornVector> sample = featurizer.featurizeSample(batch.at(0));
  const Lists lists = featurizer.featurizeBatch(batch);
  ASSERT_EQ(sample.size(), 2u);
  EXPECT_EQ(text({sample[0]}), text(lists[0]));
  EXPECT_EQ(text({sample[1]}), text(lists[1]));
  // featurizeRow is indexed by group first, so entry 0 matches the first list of the batch.
  EXPECT_EQ(text(featurizer.featurizeRow(batch.at(0))[0]), text(lists[0]));
}

TEST(TabularFeaturizer, ConvertsOneColumnToMapRows) {
  // The conversion uses the header passed to it and not the featurizer's blocks. It renames the
  // column text to phrase, drops id, and reads the quoted "a,b" as one field.
  TabularFeaturizer featurizer({BlockGroup({numbers(numbered({0, 1}))})});
  EXPECT_EQ(
      featurizer.convertToMapInputBatch({"1,hello", "2,\"a,b\""}, "phrase", "text", "id,text"),
      (MapInputBatch{{{"phrase", "hello"}}, {{"phrase", "a,b"}}}));
  expectError<std::runtime_error>(
      [&] { featurizer.convertToMapInputBatch({"1,a"}, "phrase", "query", "id,text"); },
      "Expected a column named 'query' in header but could not find it.");
}

TEST(TabularFeaturizer, ExplainsFeaturesOfItsInputGroup) {
  ColumnIdentifier price(std::string("price"));
  auto explained = numbers(named({"id", "price"}));
  // The gap block takes feature indices 0 to 2, so the two columns of the next block land at 3 and
  // 4.
  TabularFeaturizer featurizer(
      {BlockGroup({std::make_shared<PlaceholderBlock>("gap", 3, false, price), explained})});
  featurizer.setHeader("id,price");
  const std::vector<std::string> fields{"4", "9.5"};
  RowSampleRef row(fields);

  const SegmentFeatureMap map = featurizer.inputSegmentFeatureMap(row);
  // Each key is a feature index and each value is the block's position and the index within that
  // block. Index 4 becomes {1, 1}, since 4 - 3 = 1, which is the price column.
  EXPECT_EQ(map, (SegmentFeatureMap{{3, {1, 0}}, {4, {1, 1}}}));
  const Explanation explanation = featurizer.explainSegmentFeature(row, map.at(4));
  EXPECT_EQ(explanation.column_name, "price");
  EXPECT_EQ(explanation.column_number, 1u);
  EXPECT_EQ(explanation.keyword, "9.5");
  expectError<std::runtime_error>(
      [&] {
        // Segment 0 belongs to the placeholder block, which has no explanation to give, so its own
        // error comes through.
        featurizer.explainSegmentFeature(row, {0, 0});
      },
      "gap currently does not support RCA.");
  // The group has two blocks, so segment 2 is the first position past them.
  EXPECT_THROW(featurizer.explainSegmentFeature(row, {2, 0}), std::out_of_range);

  // With no group, or with three, there is no single input group to explain, and both calls refuse
  // before using the row.
  for (size_t groups : {0, 3}) {
    TabularFeaturizer unexplainable{std::vector<BlockGroup>(groups)};
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { unexplainable.inputSegmentFeatureMap(row); },
             [&] {
               unexplainable.explainSegmentFeature(row, {0, 0});
             },
         }) {
      expectError<std::runtime_error>(
          call, "Explanations are not supported by this type of featurization.");
    }
  }
}

const std::string kFeaturizerName = "kestrin::dataset::TabularFeaturizer";
const std::string kAugmentationName = "kestrin::dataset::NoOpAugmentation";

// These shorthands build the expected bytes field by field, so the layouts below can be read in
// the order they are stored.
constexpr auto u32 = testing::littleEndianBytes<uint32_t>;
constexpr auto u64 = testing::littleEndianBytes<uint64_t>;
// A string is stored as its length in eight bytes followed by its characters.
std::string name(const std::string& text) { return u64(text.size()) + text; }

TEST(TabularFeaturizer, WritesItsFieldsInOrder) {
  FeaturizerPtr featurizer =
      std::make_shared<TabularFeaturizer>(std::vector<BlockGroup>{}, true, ';', false);
  // The first use of a class or object sets the top bit of its id, and the second one found, the
  // augmentation, gets id 2. The four bytes between are the header flag, the delimiter, the
  // parallel flag and a 1 for the absent header count. The length 4 is needed because one of them
  // is zero.
  const std::string expected = u32(0x80000001) + name(kFeaturizerName) + u32(0x80000001) +
                               std::string("\x01;\x00\x01", 4) + u32(0) + u64(0) + u32(0x80000002) +
                               name(kAugmentationName) + u32(0x80000002);
  const std::string bytes = binaryBytes(featurizer);
  EXPECT_EQ(bytes, expected);

  auto loaded =
      std::dynamic_pointer_cast<TabularFeaturizer>(pointerFromBinaryBytes<Featurizer>(bytes));
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(loaded->hasHeader());
  EXPECT_EQ(loaded->delimiter(), ';');
  EXPECT_FALSE(loaded->parallel());
  EXPECT_EQ(loaded->numDatasets(), 0u);
  EXPECT_EQ(loaded->numColsInHeader(), std::nullopt);
}

TEST(TabularFeaturizer, ReadsBackSharedBlocksAndStoredFields) {
  // Column 4 makes the expected width 5, and the block's dimension is 10.
  auto shared = std::make_shared<PlaceholderBlock>("gap", 10, false, ColumnIdentifier(4));
  // One block object sits twice in the first group and once in the second, so loading has to
  // restore the sharing as well as the values. The third group has no blocks.
  auto saved = std::make_shared<TabularFeaturizer>(std::vector<BlockGroup>{
      BlockGroup({shared, shared}, 77), BlockGroup({shared}), BlockGroup()});
  saved->setHeader("a,b,c,d,e,f,g");
  const std::string bytes = binaryBytes(FeaturizerPtr(saved));
  auto loaded =
      std::dynamic_pointer_cast<TabularFeaturizer>(pointerFromBinaryBytes<Featurizer>(bytes));
  ASSERT_NE(loaded, nullptr);
  ASSERT_EQ(loaded->numDatasets(), 3u);
  const auto& groups = loaded->blockGroups();
  // These compare pointers: after loading, the three places refer to one block again.
  EXPECT_EQ(groups[0].blocks()[0], groups[0].blocks()[1]);
  EXPECT_EQ(groups[0].blocks()[0], groups[1].blocks()[0]);
  // Finding the class name at the same place from both ends means it was written once.
  EXPECT_EQ(bytes.find("PlaceholderBlock"), bytes.rfind("PlaceholderBlock"));
  // The hash range of 77 replaces the sum of the block dimensions, which would be 20.
  EXPECT_EQ(groups[0].featureDim(), 77u);
  EXPECT_EQ(groups[0].hashRange(), 77u);
  EXPECT_EQ(groups[0].expectedNumColumns(), 5u);
  EXPECT_EQ(groups[1].featureDim(), 10u);
  EXPECT_FALSE(groups[1].isDense());
  // A group without blocks counts as dense and has dimension 0.
  EXPECT_TRUE(groups[2].isDense());
  EXPECT_EQ(loaded->expectedNumCols(), 5u);
  EXPECT_EQ(loaded->numColsInHeader(), 7u);
  EXPECT_EQ(loaded->getDimensions(), (std::vector<uint32_t>{77, 10, 0}));
  // The line needs seven fields, since the stored header count of 7 still outranks the 5 the
  // blocks need. The placeholder adds no features, hence length 0.
  EXPECT_EQ(loaded->featurize({"1,2,3,4,5,6,7"})[1][0].len, 0u);

  // Cuts fall inside ids, names, counts and nested blocks, and each must surface as a
  // runtime_error.
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    EXPECT_THROW(pointerFromBinaryBytes<Featurizer>(bytes.substr(0, cut)), std::runtime_error)
        << cut;
  }
}

// The featurizer's framing and fields up to its groups, for one group whose
// only block is `block_bytes`.
std::string oneGroupBytes(const std::string& block_bytes, const std::string& hash_range,
                          const std::string& augmentation) {
  // The featurizer takes id 1 for both its class and its object, so a block and an augmentation
  // passed in must go on from 2. The two eight-byte ones are the group count and the block count.
  return u32(0x80000001) + name(kFeaturizerName) + u32(0x80000001) +
         std::string("\x00,\x01\x01", 4) + u32(0) + u64(1) + u64(1) + block_bytes +
         std::string("\x00", 1) + u32(0) + u32(10) + hash_range + augmentation;
}

TEST(TabularFeaturizer, RefusesStoredFormsThatCannotFeaturize) {
  // After the name p and the dimension 10 come a 0 for not dense and two 1 bytes, the stored form
  // of an identifier with neither number nor name.
  const std::string placeholder = u32(0x80000002) + name("kestrin::dataset::PlaceholderBlock") +
                                  u32(0x80000002) + name("p") + u32(10) +
                                  std::string("\x00\x01\x01", 3);
  const std::string no_op = u32(0x80000003) + name(kAugmentationName) + u32(0x80000003);
  // A lone 1 byte marks the hash range as absent, while a 0 byte announces a value, here the
  // refused value 0.
  const std::string no_range("\x01", 1);
  const std::string zero_range = std::string("\x00", 1) + u32(0);

  // The well-formed bytes must load first. Each case below changes one part of them, so its error
  // can be tied to that part.
  ASSERT_NE(pointerFromBinaryBytes<Featurizer>(oneGroupBytes(placeholder, no_range, no_op)),
            nullptr);
  struct Case {
    std::string bytes;
    std::string message;
  };
  // An id of 0 stands for a null pointer, used once in place of the block and once in place of the
  // augmentation.
  for (const auto& [bytes, message] : std::vector<Case>{
           {oneGroupBytes(u32(0), no_range, no_op),
            "Corrupt archive: a block group holds a null block."},
           {oneGroupBytes(placeholder, zero_range, no_op),
            "Invalid parameter: hash_range must be greater than 0."},
           {oneGroupBytes(placeholder, no_range, u32(0)),
            "Corrupt archive: a featurizer has no augmentation."},
       }) {
    expectError<std::invalid_argument>([&] { pointerFromBinaryBytes<Featurizer>(bytes); }, message);
  }
}

}  // namespace
}  // namespace kestrin::dataset
