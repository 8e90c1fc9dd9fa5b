/*
 * Checks the binary form of a featurizer: the bytes that close it, what a round trip keeps, and
 * which inputs are refused on loading. Most tests write a featurizer to a string with bytesOf and
 * read it with featurizerOf; the sharing test drives the archives directly, since sharing shows
 * only when several pointers go through one archive.
 */
#include <gtest/gtest.h>

#include <cereal/types/memory.hpp>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/BinaryArchives.h"
#include "automl/featurizers/Featurizer.h"
#include "automl/featurizers/FeaturizerTesting.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "common/TensorRows.h"
#include "data/state/State.h"
#include "dataset/mach/MachIndex.h"

namespace kestrin::automl {
namespace {

using testing::tensorIds;

std::string bytesOf(const FeaturizerPtr& featurizer) { return testing::binaryBytes(featurizer); }

FeaturizerPtr featurizerOf(const std::string& bytes) {
  return testing::pointerFromBinaryBytes<Featurizer>(bytes);
}

// A string is stored as its eight-byte length and then its characters.
std::string stringBytes(const std::string& text) {
  return testing::littleEndianBytes<uint64_t>(text.size()) + text;
}

// A text featurizer whose chains all have binary forms: the label chain
// numbers the labels.
FeaturizerPtr textFeaturizer(std::optional<char> label_delimiter) {
  return testing::labelledFeaturizer(
      {{"body", testing::textType()}, {"tag", testing::categoricalType(label_delimiter)}}, "tag",
      {}, label_delimiter);
}

TEST(FeaturizerBinaryTest, TextDatasetEndsTheBody) {
  auto plain = testing::labelledFeaturizer({{"body", testing::textType()},
                                            {"score", testing::categoricalType()},
                                            {"x", testing::textType()}},
                                           "score");
  // Two text inputs do not make a text dataset, so the optional at the end is empty and the last
  // byte is the flag 1.
  ASSERT_FALSE(plain->textDataset());
  EXPECT_TRUE(bytesOf(plain).ends_with(std::string(1, '\1')));

  // Flag 0 says that a dataset follows: the text column, the label column, then the optional label
  // delimiter. Without a delimiter that is a single 1, with ';' it is 0 and the character.
  const std::string tail = std::string(1, '\0') + stringBytes("body") + stringBytes("tag") + '\1';
  EXPECT_TRUE(bytesOf(textFeaturizer(std::nullopt)).ends_with(tail));
  EXPECT_TRUE(
      bytesOf(textFeaturizer(';'))
          .ends_with(std::string(1, '\0') + stringBytes("body") + stringBytes("tag") + '\0' + ';'));
}

TEST(FeaturizerBinaryTest, RoundTripKeepsEverything) {
  auto featurizer = textFeaturizer(';');
  // Training first gives the State a label vocabulary, so the round trip has something learned to
  // carry.
  featurizer->featurizeTrainingBatch({{{"body", "the cat"}, {"tag", "a;b"}}});
  auto loaded = featurizerOf(bytesOf(featurizer));
  const MapInput row = {{"body", "the dog sat"}};
  EXPECT_EQ(tensorIds(*loaded->featurizeInput(row)[0]),
            tensorIds(*featurizer->featurizeInput(row)[0]));
  EXPECT_EQ(loaded->textDataset(), featurizer->textDataset());
  EXPECT_EQ(loaded->vornInputColumns(), featurizer->vornInputColumns());
  EXPECT_EQ(loaded->vornLabelColumns(), featurizer->vornLabelColumns());
  EXPECT_EQ(loaded->delimiter(), featurizer->delimiter());
  EXPECT_TRUE(loaded->state()->vocabs().contains("labels"));
  // The loaded featurizer must be able to go on training, not just featurize inputs.
  auto [inputs, labels] = loaded->featurizeTrainingBatch({{{"body", "x"}, {"tag", "b;a"}}});
  EXPECT_EQ(labels[0]->batchSize(), 1);
}

TEST(FeaturizerBinaryTest, SharedObjectsStayShared) {
  auto index = dataset::mach::MachIndex::make(8, 2, 3);
  auto base = textFeaturizer(std::nullopt);
  // Built by hand from the parts of another featurizer in order to place the index in its State.
  auto featurizer = std::make_shared<Featurizer>(
      base->inputTransform(), base->constInputTransform(), base->labelTransform(),
      base->vornInputColumns(), base->vornLabelColumns(), ',', std::make_shared<data::State>(index),
      base->textDataset());
  std::stringstream bytes;
  {
    ar::BinaryOutputArchive archive(bytes);
    // Everything goes through one archive because shared pointers are tracked per archive;
    // separate archives would load separate objects.
    archive(featurizer, featurizer, index);
  }
  FeaturizerPtr first;
  FeaturizerPtr second;
  std::shared_ptr<dataset::mach::MachIndex> loaded_index;
  ar::BinaryInputArchive archive(bytes);
  archive(first, second, loaded_index);
  // These compare addresses: the featurizer written twice is one object again, and its State holds
  // the very index that was written beside it.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->state()->machIndex(), loaded_index);
}

TEST(FeaturizerBinaryTest, TruncatedBytesFailCleanly) {
  const std::string bytes = bytesOf(textFeaturizer(';'));
  // Tries each shorter prefix, from no bytes to all but one. The last byte is the delimiter
  // character, so even that loss must be noticed.
  for (size_t length = 0; length < bytes.size(); length++) {
    EXPECT_ANY_THROW(featurizerOf(bytes.substr(0, length))) << length;
  }
  // The full bytes load, which shows that the failures above come from the truncation.
  EXPECT_NE(featurizerOf(bytes), nullptr);
}

TEST(FeaturizerBinaryTest, RefusesAFeaturizerWithoutState) {
  auto base = textFeaturizer(std::nullopt);
  // The null pointer is the State; the other parts are valid, so nothing else can cause the
  // refusal.
  auto stateless = std::make_shared<Featurizer>(
      base->inputTransform(), base->constInputTransform(), base->labelTransform(),
      base->vornInputColumns(), base->vornLabelColumns(), ',', nullptr, std::nullopt);
  testing::expectError<std::invalid_argument>(
      [&] { featurizerOf(bytesOf(stateless)); },
      "Corrupt archive: a featurizer holds no transformation state.");
}

}  // namespace
}  // namespace kestrin::automl
