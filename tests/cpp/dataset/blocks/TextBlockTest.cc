/*
 * These tests cover two blocks that hash parts of a text cell into counted features. TextBlock
 * passes the cell through a tokenizer and then an encoder, optionally lowercasing it, and
 * SequenceBlock hashes the delimited elements together with their positions. Tokens that meet on
 * an index after the modulo are added up. Much of the code builds archive bytes by hand, in order
 * to fix the stored layout and to try slots with the wrong contents. Those bytes depend on object
 * ids counted from the start of the archive, so they are valid for a text block written first.
 */
#include "dataset/blocks/TextBlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "dataset/BlockChecks.h"
#include "dataset/blocks/SequenceBlock.h"
#include "dataset/columns/HeaderColumnMap.h"
#include "dataset/encoders/NGramEncoder.h"
#include "dataset/encoders/PairGramEncoder.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"
#include "hashing/HashCombine.h"
#include "hashing/MurmurHash.h"

namespace kestrin::dataset {
namespace {

using testing::binaryBytes;
using testing::expectError;
using testing::expectSameFeaturesAfterReading;
using testing::Feature;
using testing::pointerFromBinaryBytes;
using testing::segmentOf;

constexpr auto le32 = testing::littleEndianBytes<uint32_t>;
constexpr auto le64 = testing::littleEndianBytes<uint64_t>;

// A stored string is its length as 64 bits followed by the characters, with no terminator.
std::string lengthPrefixed(const std::string& text) { return le64(text.size()) + text; }

// One tokenizer and one encoder serve all blocks made by textBlock(). The sharing test relies on
// this, because an archive writes a shared object once and then refers to it by id.
const auto kTokenizer = std::make_shared<NaiveSplitTokenizer>(' ');
const auto kEncoder = std::make_shared<NGramEncoder>(1);

std::shared_ptr<TextBlock> textBlock(ColumnIdentifier col, bool lowercase = false,
                                     uint32_t dim = 100000) {
  return std::make_shared<TextBlock>(std::move(col), kTokenizer, kEncoder, lowercase, dim);
}

TEST(TextBlock, CountsHashedTokensInIndexOrder) {
  auto block = textBlock(ColumnIdentifier(0));
  // The repeated "b" gives one feature with count 2, not two features. An empty cell has no tokens
  // and gives no features.
  EXPECT_EQ(segmentOf(*block, {"b a b"}), (std::vector<Feature>{{37999, 2.0F}, {94097, 1.0F}}));
  EXPECT_TRUE(segmentOf(*block, {""}).empty());
  EXPECT_EQ(block->featureDim(), 100000u);
  EXPECT_FALSE(block->isDense());

  auto lowering = textBlock(ColumnIdentifier(0), true);
  // Case matters unless lowercasing is on, as the next comparison shows with the plain block.
  EXPECT_EQ(segmentOf(*lowering, {"AB"}), segmentOf(*lowering, {"ab"}));
  EXPECT_NE(segmentOf(*block, {"AB"}), segmentOf(*block, {"ab"}));
  // Tokens colliding modulo dim share one index.
  auto narrow = textBlock(ColumnIdentifier(0), false, 1);
  EXPECT_EQ(segmentOf(*narrow, {"x y z"}), (std::vector<Feature>{{0, 3.0F}}));
}

TEST(TextBlock, ExplainsAFeatureByItsWord) {
  ColumnIdentifier text(std::string("text"));
  text.updateColumnNumber(HeaderColumnMap("id,text", ','));
  auto block = textBlock(text);
  const std::vector<std::string> fields{"1", "b a b"};
  // 37999 is the index that "b" received in the counting test above. The word is recovered from
  // the row's cell, so the same text has to be passed in.
  const Explanation explanation = block->explainFeature(37999, RowSampleRef(fields));
  EXPECT_EQ(explanation.keyword, "b");
  EXPECT_EQ(explanation.column_name, "text");
  EXPECT_EQ(explanation.column_number, 1u);

  // Support for explanations depends on the encoder: this block is built without complaint and
  // fails when it is asked to explain.
  TextBlock pairs(text, kTokenizer, std::make_shared<PairGramEncoder>(), false, 100000);
  expectError<std::invalid_argument>([&] { pairs.explainFeature(0, RowSampleRef(fields)); },
                                     "Explanations are not supported for this type of encoding. ");
}

TEST(TextBlock, RefusesWhatCannotEncode) {
  expectError<std::invalid_argument>(
      [] { TextBlock(ColumnIdentifier(0), nullptr, kEncoder, false, 10); },
      "Invalid parameter: tokenizer must not be null.");
  expectError<std::invalid_argument>(
      [] { TextBlock(ColumnIdentifier(0), kTokenizer, nullptr, false, 10); },
      "Invalid parameter: encoder must not be null.");
  // Hashes are taken modulo dim, so 0 has no meaning and is refused at construction.
  expectError<std::invalid_argument>(
      [] { TextBlock(ColumnIdentifier(0), kTokenizer, kEncoder, false, 0); },
      "Invalid parameter: dim must be greater than 0.");
}

// Class names as stored in the archive. Renaming a class or its namespace would change these bytes
// and leave older archives unreadable.
const std::string kTokenizerName = "kestrin::dataset::NaiveSplitTokenizer";
const std::string kEncoderName = "kestrin::dataset::NGramEncoder";

// A text block over column 3 with the default tokenizer and encoder, written
// first in an archive; `tokenizer` and `encoder` are their slots' bytes.
std::string textBlockBytes(const std::string& tokenizer, const std::string& encoder) {
  // The first number is the id of the class name and the second the id of the object; the two are
  // counted separately. The high bit means a first appearance, so the name or the body follows. A
  // later mention has the plain id and nothing after it. The dimension comes last.
  return le32(0x80000001) + lengthPrefixed("kestrin::dataset::TextBlock") + le32(0x80000001) +
         std::string("\x00\x03\x00\x00\x00\x01\x00", 7) + tokenizer + encoder + le32(100000);
}

// The body of the tokenizer is just its delimiter, a space. Its class and its object are both
// number 2, since the text block took 1.
const std::string kTokenizerSlot =
    le32(0x80000002) + lengthPrefixed(kTokenizerName) + le32(0x80000002) + " ";
// Third class name and third object of the archive; the body is the encoder's argument, 1.
const std::string kEncoderSlot =
    le32(0x80000003) + lengthPrefixed(kEncoderName) + le32(0x80000003) + le32(1);

TEST(TextBlock, WritesItsBodyWithSharedTokenizerAndEncoder) {
  BlockPtr first = textBlock(ColumnIdentifier(3));
  BlockPtr second = textBlock(ColumnIdentifier(4));
  const std::string bytes = testing::oneArchiveOf({first, second});
  const std::string first_bytes = textBlockBytes(kTokenizerSlot, kEncoderSlot);
  // Checks the byte helper against literal bytes: 100000 is 0x000186a0, stored with the lowest
  // byte first.
  ASSERT_TRUE(first_bytes.ends_with(std::string("\xa0\x86\x01\x00", 4)));
  // The second block refers to class name 1 without the high bit, since the name is already
  // written, and is itself object 4. Its tokenizer and encoder are plain references to 2 and 3, so
  // their bodies do not appear again.
  const std::string second_bytes = le32(1) + le32(0x80000004) +
                                   std::string("\x00\x04\x00\x00\x00\x01\x00", 7) + le32(2) +
                                   le32(2) + le32(3) + le32(3) + le32(100000);
  EXPECT_EQ(bytes, first_bytes + second_bytes);

  const auto [text_one, text_two] = testing::twoReadTogether<TextBlock>(bytes);
  ASSERT_NE(text_one, nullptr);
  ASSERT_NE(text_two, nullptr);
  EXPECT_EQ(text_one->tokenizer(), text_two->tokenizer());
  EXPECT_EQ(text_one->encoder(), text_two->encoder());
  // The first block reads column 3, hence the three empty cells in front of the text.
  EXPECT_EQ(segmentOf(*text_one, {"", "", "", "b a b"}), segmentOf(*first, {"", "", "", "b a b"}));
}

TEST(TextBlock, RefusesSlotsHoldingOtherClasses) {
  // Shows that the unchanged bytes can be read, so the failures below are due to the replaced
  // slots.
  ASSERT_NE(pointerFromBinaryBytes<Block>(textBlockBytes(kTokenizerSlot, kEncoderSlot)), nullptr);
  // Names the tokenizer class where an encoder is expected, as a complete and otherwise valid
  // object.
  const std::string tokenizer_as_encoder =
      le32(0x80000003) + lengthPrefixed(kTokenizerName) + le32(0x80000003) + " ";
  // The encoder slot refers back to the tokenizer object.
  const std::string tokenizer_object_as_encoder =
      le32(0x80000003) + lengthPrefixed(kEncoderName) + le32(2);
  // This slot gives no class name, so it does not say which tokenizer to build.
  const std::string exact_base = le32(0x40000000) + le32(0x80000002);
  for (const std::string& bytes :
       {textBlockBytes(kTokenizerSlot, tokenizer_as_encoder),
        textBlockBytes(kTokenizerSlot, tokenizer_object_as_encoder),
        textBlockBytes(exact_base, kEncoderSlot), textBlockBytes(kTokenizerSlot, le32(0))}) {
    // The last case stores a null encoder. The cases may fail with different exception types, so
    // the common base class is expected.
    EXPECT_THROW(pointerFromBinaryBytes<Block>(bytes), std::exception);
  }
  const std::string zero_dim = textBlockBytes(kTokenizerSlot, kEncoderSlot);
  // The dimension is the last four bytes, so replacing them leaves the rest of the block valid.
  // Reading gives the same error as constructing.
  expectError<std::invalid_argument>(
      [&] { pointerFromBinaryBytes<Block>(zero_dim.substr(0, zero_dim.size() - 4) + le32(0)); },
      "Invalid parameter: dim must be greater than 0.");
}

// The index is the element's hash combined with its position, modulo the dimension. The two x at
// positions 0 and 2 therefore give separate features, whereas TextBlock would count them as one.
TEST(SequenceBlock, HashesElementsWithTheirPositions) {
  SequenceBlock block(ColumnIdentifier(0), ';', 100000);
  const auto features = segmentOf(block, {"x;y;x"});
  ASSERT_EQ(features.size(), 3u);
  const uint32_t x = hashing::MurmurHash("x", 1, 341);
  std::vector<uint32_t> expected = {hashing::combineHashes(0, x) % 100000,
                                    hashing::combineHashes(2, x) % 100000};
  // With position 0 the combination reduces to adding a constant to the hash, in 32-bit arithmetic
  // that wraps round. This checks the formula without calling combineHashes.
  EXPECT_EQ((x + 0x9e3779b9) % 100000, expected[0]);
  // The features are sorted by index, so their places depend on the hashes; the test searches for
  // them instead of assuming an order.
  for (uint32_t index : expected) {
    EXPECT_NE(std::find(features.begin(), features.end(), Feature{index, 1.0F}), features.end());
  }
  EXPECT_TRUE(std::is_sorted(features.begin(), features.end()));

  SequenceBlock one(ColumnIdentifier(0), ';', 1);
  // A dimension of 1 sends all three elements to index 0, where their counts add up to 3.
  EXPECT_EQ(segmentOf(one, {"x;y;x"}), (std::vector<Feature>{{0, 3.0F}}));
  EXPECT_THROW(SequenceBlock(ColumnIdentifier(0), ';', 0), std::invalid_argument);
}

TEST(SequenceBlock, ExplainsAFeatureByItsElement) {
  SequenceBlock block(ColumnIdentifier(0), ';', 100000);
  const std::vector<std::string> fields{"x;y;x"};
  const uint32_t y = hashing::MurmurHash("y", 1, 341);
  // The position is part of the hash, so y has to be combined with 1, its place in the cell.
  const uint32_t y_index = hashing::combineHashes(1, y) % 100000;
  EXPECT_EQ(block.explainFeature(y_index, RowSampleRef(fields)).keyword, "y");
  // The modulo keeps the neighbouring index inside the dimension. An index that no element of the
  // row reaches gives an empty keyword, not an error.
  const uint32_t unused = (y_index + 1) % 100000;
  EXPECT_EQ(block.explainFeature(unused, RowSampleRef(fields)).keyword, "");
}

TEST(TextAndSequenceBlocks, RoundTripInsideASavedFeaturizer) {
  const auto pairs = std::make_shared<PairGramEncoder>();
  // The blocks read columns 0, 1 and 2 and use different encoders. The second row leaves two cells
  // empty, and its mixed case exercises the lowercasing flag, which has to survive the archive.
  expectSameFeaturesAfterReading(
      {textBlock(ColumnIdentifier(0), true),
       std::make_shared<TextBlock>(ColumnIdentifier(1), kTokenizer, pairs, false, 1000),
       std::make_shared<SequenceBlock>(ColumnIdentifier(2), ';', 5000)},
      {"Sparse networks,a b c,x;y;x", "B b,,", "one,two three,\"q;r\";s"});

  BlockPtr sequence = std::make_shared<SequenceBlock>(ColumnIdentifier(3), ';', 7);
  // The delimiter is stored straight before the dimension, and nothing follows it.
  EXPECT_EQ(binaryBytes(sequence),
            le32(0x80000001) + lengthPrefixed("kestrin::dataset::SequenceBlock") +
                le32(0x80000001) + std::string("\x00\x03\x00\x00\x00\x01;", 7) + le32(7));
}

}  // namespace
}  // namespace kestrin::dataset
