/*
 * These tests cover a block that maps strings to ids through a vocabulary which grows as new
 * strings arrive and can be shared between blocks. Featurizing a row can therefore change the
 * vocabulary, and the expected ids depend on the order of the earlier calls in a test. A
 * vocabulary may have a size limit, which then becomes the block's dimension. Saving has to keep
 * the sharing, so that blocks read from one archive go on assigning ids together.
 */
#include "dataset/blocks/StringLookupCategoricalBlock.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "dataset/BlockChecks.h"

namespace kestrin::dataset {
namespace {

using testing::expectError;
using testing::Feature;
using testing::segmentOf;

using Features = std::vector<Feature>;

TEST(StringLookupCategoricalBlock, GivesStringsIdsInOrderOfAppearance) {
  auto vocab = ThreadSafeVocabulary::make();
  StringLookupCategoricalBlock block(ColumnIdentifier(0), vocab);
  EXPECT_EQ(segmentOf(block, {"cat"}), (Features{{0, 1.0F}}));
  EXPECT_EQ(segmentOf(block, {"dog"}), (Features{{1, 1.0F}}));
  EXPECT_EQ(segmentOf(block, {"cat"}), (Features{{0, 1.0F}}));
  // Without a size limit the dimension is the largest 32-bit value, since the final number of
  // strings is unknown.
  EXPECT_EQ(block.featureDim(), 4294967295u);

  const std::vector<std::string> fields{"anything"};
  // The keyword is looked up from the index, not from the row's cell. An id that has not been
  // given out yet yields a fixed text instead of an error.
  EXPECT_EQ(block.explainFeature(1, RowSampleRef(fields)).keyword, "dog");
  EXPECT_EQ(block.explainFeature(5, RowSampleRef(fields)).keyword, "[UNSEEN CLASS]");

  // This block shares the vocabulary that already holds "cat" as 0 and "dog" as 1, so "a" and "b"
  // get 2 and 3.
  StringLookupCategoricalBlock normalised(ColumnIdentifier(0), vocab, ';', true);
  EXPECT_EQ(segmentOf(normalised, {"a;b"}), (Features{{2, 0.5F}, {3, 0.5F}}));
  // Repeated categories are not merged: two halves on index 2 remain two features.
  EXPECT_EQ(segmentOf(normalised, {"a;a"}), (Features{{2, 0.5F}, {2, 0.5F}}));
  StringLookupCategoricalBlock weighted(ColumnIdentifier(0), vocab, ';');
  EXPECT_EQ(segmentOf(weighted, {"a;b"}), (Features{{2, 1.0F}, {3, 1.0F}}));
  EXPECT_THROW(StringLookupCategoricalBlock(ColumnIdentifier(0), nullptr), std::invalid_argument);
}

TEST(StringLookupCategoricalBlock, RefusesNewStringsOnceTheVocabularyIsFull) {
  auto vocab = ThreadSafeVocabulary::make(2);
  StringLookupCategoricalBlock block(ColumnIdentifier(0), vocab);
  EXPECT_EQ(block.featureDim(), 2u);
  segmentOf(block, {"a"});
  segmentOf(block, {"b"});
  expectError<std::invalid_argument>(
      [&] { segmentOf(block, {"c"}); },
      "StringBufferOverflow: Cannot assign id to a new string 'c'. The buffer has reached its "
      "maximum size of 2.");
  // The refused string leaves the vocabulary usable, and strings that already have an id still
  // resolve after it is full.
  EXPECT_EQ(segmentOf(block, {"b"}), (Features{{1, 1.0F}}));
}

TEST(StringLookupCategoricalBlock, WritesASharedVocabularyOnce) {
  auto vocab = ThreadSafeVocabulary::make();
  // Gives "first" id 0 before saving, so the next new string after reading must get 1.
  vocab->getUid("first");
  BlockPtr one = std::make_shared<StringLookupCategoricalBlock>(ColumnIdentifier(0), vocab);
  BlockPtr two = std::make_shared<StringLookupCategoricalBlock>(ColumnIdentifier(1), vocab);
  const std::string bytes = testing::oneArchiveOf({one, two});
  // Once in the map and once in the list of one vocabulary body.
  size_t occurrences = 0;
  // Counts the places where the string occurs in the archive. Writing the vocabulary once per
  // block would give 4 instead of 2.
  for (size_t at = bytes.find("first"); at != std::string::npos; at = bytes.find("first", at + 1)) {
    occurrences++;
  }
  EXPECT_EQ(occurrences, 2u);

  const auto [lookup_one, lookup_two] =
      testing::twoReadTogether<StringLookupCategoricalBlock>(bytes);
  ASSERT_NE(lookup_one, nullptr);
  ASSERT_NE(lookup_two, nullptr);
  EXPECT_EQ(lookup_one->vocab(), lookup_two->vocab());
  // The first block assigns id 1 to "new", and the second one finds the same id, because both
  // point to one vocabulary. The second row starts with an empty cell since that block reads
  // column 1.
  EXPECT_EQ(segmentOf(*lookup_one, {"new"}), (Features{{1, 1.0F}}));
  EXPECT_EQ(segmentOf(*lookup_two, {"", "new"}), (Features{{1, 1.0F}}));

  // The vocabulary's pointer id replaced by a null pointer.
  const std::string single = testing::binaryBytes(one);
  // The high bit marks an object written for the first time. The block itself is object 1, so the
  // vocabulary inside it is object 2.
  const size_t vocab_at = single.find(testing::littleEndianBytes<uint32_t>(0x80000002));
  ASSERT_NE(vocab_at, std::string::npos);
  expectError<std::invalid_argument>(
      [&] {
        testing::pointerFromBinaryBytes<Block>(single.substr(0, vocab_at) +
                                               testing::littleEndianBytes<uint32_t>(0) +
                                               std::string("\x00", 1));
      },
      "Corrupt archive: a string-lookup block has no vocabulary.");
}

// Both rows use a string that was in the vocabulary before saving, so featurizing them assigns no
// new id. The second row also exercises the delimiter and the normalised weights.
TEST(StringLookupCategoricalBlock, RoundTripsInsideASavedFeaturizer) {
  auto vocab = ThreadSafeVocabulary::make(10);
  vocab->getUid("seen");
  testing::expectSameFeaturesAfterReading(
      {std::make_shared<StringLookupCategoricalBlock>(ColumnIdentifier(0), vocab, ';', true)},
      {"seen", "seen;seen"});
}

}  // namespace
}  // namespace kestrin::dataset
