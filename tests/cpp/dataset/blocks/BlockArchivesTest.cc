/*
 * Pins the binary form of the categorical blocks byte by byte and checks that loaded blocks behave
 * like the saved ones. Expected bytes are put together from small helpers and compared with what
 * the archive writes, including how a block or table shared by several owners is stored once and
 * shared again after loading. Damaged copies of the same bytes must be refused with an exception.
 * The last tests save a whole featurizer holding several kinds of block, and try a block type that
 * cannot be saved.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "dataset/BlockChecks.h"
#include "dataset/blocks/DateBlock.h"
#include "dataset/blocks/DenseArrayBlock.h"
#include "dataset/blocks/MetadataCategoricalBlock.h"
#include "dataset/blocks/MockBlock.h"
#include "dataset/blocks/NumericalCategoricalBlock.h"
#include "dataset/blocks/RegressionCategoricalBlock.h"

namespace kestrin::dataset {
namespace {

using testing::binaryBytes;
using testing::expectError;
using testing::expectSameFeaturesAfterReading;
using testing::pointerFromBinaryBytes;

constexpr auto u32 = testing::littleEndianBytes<uint32_t>;
constexpr auto u64 = testing::littleEndianBytes<uint64_t>;
constexpr auto f32 = testing::littleEndianBytes<float>;

// A string is stored as its 8-byte length and then its characters, so name("a") takes 9 bytes.
std::string name(const std::string& text) { return u64(text.size()) + text; }

TEST(CategoricalBlockArchives, WriteTheNumericalBlockOnceAndThenByItsIds) {
  BlockPtr block = std::make_shared<NumericalCategoricalBlock>(10, ColumnIdentifier(2));
  // The high bit in 0x80000001 marks a first appearance: the type name follows the first such id
  // and the block's fields follow the second. Later uses write the plain id 1. The fields end in
  // single bytes, where 1 marks an absent optional value.
  const std::string first = u32(0x80000001) + name("kestrin::dataset::NumericalCategoricalBlock") +
                            u32(0x80000001) + u32(10) + std::string("\x00", 1) + u32(2) +
                            std::string("\x01\x01\x00", 3);
  const std::string bytes = testing::oneArchiveOf({block, block});
  ASSERT_EQ(first.size(), 71u);
  // The second copy of the pointer costs 8 bytes, its type id and its object id, instead of 71.
  EXPECT_EQ(bytes, first + u32(1) + u32(1));

  const auto loaded = testing::blocksOfOneArchive(bytes, 2);
  // Both entries must be the same object after loading, not two equal copies.
  EXPECT_EQ(loaded[0], loaded[1]);
  EXPECT_EQ(testing::segmentOf(*loaded[0], {"", "", "7"}),
            testing::segmentOf(*block, {"", "", "7"}));

  BlockPtr normalised =
      std::make_shared<NumericalCategoricalBlock>(10, ColumnIdentifier(2), ';', true);
  // Here the delimiter is present: its flag is 0, the character follows, and the final 1 is the
  // flag passed to the constructor.
  EXPECT_TRUE(binaryBytes(normalised).ends_with(std::string("\x00;\x01", 3)));
}

std::shared_ptr<PreprocessedVectors> oneDenseVector() {
  std::unordered_map<std::string, VornVector> vectors;
  vectors.emplace("a", VornVector::makeDenseVector({0.5, 1.0}));
  return std::make_shared<PreprocessedVectors>(std::move(vectors), 2);
}

std::string oneDenseVectorBody() {
  // In order: the entry count, the key, the vector's length, two flag bytes, the two values and
  // the dimension, which is 8 + 9 + 4 + 2 + 8 + 4 = 35 bytes.
  return u64(1) + name("a") + u32(2) + std::string("\x00\x00", 2) + f32(0.5) + f32(1.0) + u32(2);
}

TEST(CategoricalBlockArchives, WriteTheMetadataTableOnceForAllItsBlocks) {
  const std::string table_body = oneDenseVectorBody();
  ASSERT_EQ(table_body.size(), 35u);
  EXPECT_EQ(binaryBytes(oneDenseVector()), u32(0x80000001) + table_body);

  auto table = oneDenseVector();
  BlockPtr first = std::make_shared<MetadataCategoricalBlock>(2, ColumnIdentifier(0), ';', table);
  BlockPtr second = std::make_shared<MetadataCategoricalBlock>(2, ColumnIdentifier(1), ';', table);
  const std::string bytes = testing::oneArchiveOf({first, second});
  // The first and last match fall on the same place only if the table's body is not repeated for
  // the second block.
  EXPECT_EQ(bytes.find(table_body), bytes.rfind(table_body));
  const auto [one, two] = testing::twoReadTogether<MetadataCategoricalBlock>(bytes);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(one->metadata(), two->metadata());
  EXPECT_EQ(one->column(), ColumnIdentifier(0));
  EXPECT_EQ(two->delimiter(), ';');
  EXPECT_EQ(testing::segmentOf(*two, {"", "a"}), testing::segmentOf(*second, {"", "a"}));

  std::unordered_map<std::string, VornVector> sparse_and_empty;
  sparse_and_empty.emplace("e", VornVector::makeSparseVector({}, {}));
  auto kinds = std::make_shared<PreprocessedVectors>(std::move(sparse_and_empty), 3);
  // The first flag byte is 1 for a sparse vector and 0 for a dense one. With length 0 no indices
  // or values follow, just the dimension 3.
  EXPECT_EQ(binaryBytes(kinds),
            u32(0x80000001) + u64(1) + name("e") + u32(0) + std::string("\x01\x00", 2) + u32(3));
}

const RegressionCategoricalBlock::Bins kBins{0.0F, 100.0F, 10.0F, 10, 1.0F, 1};

TEST(CategoricalBlockArchives, WriteTheRegressionFieldsBitForBit) {
  BlockPtr block =
      std::make_shared<RegressionCategoricalBlock>(10, ColumnIdentifier(0), std::nullopt, kBins);
  const std::string tail = f32(0) + f32(100) + f32(10) + u32(10) + f32(1) + u32(1);
  ASSERT_EQ(tail.size(), 24u);
  const std::string bytes = binaryBytes(block);
  EXPECT_TRUE(bytes.ends_with(tail));

  // The same body with each refused field in turn.
  const std::string head = bytes.substr(0, bytes.size() - tail.size());
  const std::string zero_dim_head = [&] {
    std::string copy = head;
    // Counted back from the end of the head: one byte each for the absent delimiter and column
    // name, 4 for the column number, 1 for its presence flag and 4 for the dimension itself.
    const size_t dim_at = head.size() - 4 - 1 - 4 - 1 - 1;
    std::memcpy(copy.data() + dim_at, u32(0).data(), 4);
    return copy;
  }();
  // The bytes are complete and well formed, so it is the values that are refused while reading: a
  // dimension of 0, a third field of 0 or NaN, or a fourth field of 0. That gives
  // invalid_argument, unlike the runtime_error of a truncated archive.
  for (const std::string& damaged : {
           zero_dim_head + tail,
           head + f32(0) + f32(100) + f32(0) + u32(10) + f32(1) + u32(1),
           head + f32(0) + f32(100) + f32(std::nanf("")) + u32(10) + f32(1) + u32(1),
           head + f32(0) + f32(100) + f32(10) + u32(0) + f32(1) + u32(1),
       }) {
    EXPECT_THROW(pointerFromBinaryBytes<Block>(damaged), std::invalid_argument);
  }
}

TEST(CategoricalBlockArchives, RefuseAMetadataBlockWithoutATable) {
  BlockPtr block = std::make_shared<MetadataCategoricalBlock>(2, ColumnIdentifier(0), std::nullopt,
                                                              oneDenseVector());
  const std::string bytes = binaryBytes(block);
  // The table has id 2 here because the block that owns it already took id 1. Saved alone, it gets
  // 1.
  const std::string table = u32(0x80000002) + oneDenseVectorBody();
  ASSERT_TRUE(bytes.ends_with(table));
  // An object id of 0 stands for a null pointer, so the block is read with no table behind it.
  expectError<std::invalid_argument>(
      [&] { pointerFromBinaryBytes<Block>(bytes.substr(0, bytes.size() - table.size()) + u32(0)); },
      "Corrupt archive: a metadata block has no precomputed vectors.");
}

// Only the first column of a dense run counts towards a row's width, so
// the run comes first.
std::vector<BlockPtr> everyArchivedBlock() {
  // The dense run covers columns 0 and 1, so the next block starts at column 2 and the rows need
  // six columns.
  return {
      std::make_shared<DenseArrayBlock>(ColumnIdentifier(0), 2),
      std::make_shared<NumericalCategoricalBlock>(10, ColumnIdentifier(2), ';', true),
      std::make_shared<MetadataCategoricalBlock>(2, ColumnIdentifier(3), std::nullopt,
                                                 oneDenseVector()),
      std::make_shared<RegressionCategoricalBlock>(10, ColumnIdentifier(4), std::nullopt, kBins),
      std::make_shared<DateBlock>(ColumnIdentifier(5))};
}

TEST(CategoricalBlockArchives, RoundTripInsideASavedFeaturizer) {
  // The rows also hold awkward input: a hexadecimal number, "nan", empty fields, and the numbers
  // -3 and 250 on either side of the 0 and 100 in kBins.
  const std::vector<std::string> lines{"1.5,-2,1;2;3,a,57.3,2024-01-15",
                                       "0x10,nan,9,b,-3,1970-01-01", ",7,0,a,250,2100-03-01"};
  expectSameFeaturesAfterReading(everyArchivedBlock(), lines);

  const auto featurizer = testing::savedAndRead(everyArchivedBlock());
  const std::string bytes = binaryBytes(FeaturizerPtr(featurizer));
  // Steps of 7 do not line up with the 4 and 8 byte fields, so cuts fall inside fields as well as
  // between them. The first cut leaves no bytes at all.
  for (size_t cut = 0; cut < bytes.size(); cut += 7) {
    EXPECT_THROW(pointerFromBinaryBytes<Featurizer>(bytes.substr(0, cut)), std::runtime_error)
        << cut;
  }
}

TEST(CategoricalBlockArchives, RefuseToSaveAMockBlock) {
  BlockPtr block = std::make_shared<MockBlock>(ColumnIdentifier(0), true);
  try {
    binaryBytes(block);
    ADD_FAILURE() << "saved an unregistered block";
  } catch (const std::runtime_error& error) {
    // Just the start of the message is compared, so the text after the bracket is left open.
    // ADD_FAILURE above covers the case where saving does not throw.
    EXPECT_TRUE(
        std::string(error.what()).starts_with("Trying to save an unregistered polymorphic type ("))
        << error.what();
  }
}

}  // namespace
}  // namespace kestrin::dataset
