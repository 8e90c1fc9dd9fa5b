/*
 * Sends SpladeConfig settings through their archive tree and back, then compares the result field
 * by field. One path also turns the tree into bytes, while another starts from a hand-built tree
 * that lacks some keys and has to be filled in with defaults. Trees with an oversized or missing
 * value must throw instead.
 */
#include "data/transformations/text/SpladeConfig.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "archive/ArchiveTree.h"

namespace kestrin::data {
namespace {

using Settings = SpladeConfig::Settings;

Settings roundTrip(const Settings& settings) {
  std::stringstream bytes;
  ar::serialize(settings.toArchive(), bytes);
  return Settings::fromArchive(*ar::deserialize(bytes));
}

// Fields are compared one by one so that a failure names the field. A field added to Settings goes
// unchecked until it gets a line here.
void expectSame(const Settings& actual, const Settings& expected) {
  EXPECT_EQ(actual.model_checkpoint, expected.model_checkpoint);
  EXPECT_EQ(actual.tokenizer_vocab, expected.tokenizer_vocab);
  EXPECT_EQ(actual.n_augmented_tokens, expected.n_augmented_tokens);
  EXPECT_EQ(actual.augmentation_frac, expected.augmentation_frac);
  EXPECT_EQ(actual.filter_tokens, expected.filter_tokens);
  EXPECT_EQ(actual.batch_size, expected.batch_size);
  EXPECT_EQ(actual.lowercase, expected.lowercase);
  EXPECT_EQ(actual.strong_sample_override, expected.strong_sample_override);
}

TEST(SpladeConfigSettingsTest, EveryFieldSurvivesTheTree) {
  Settings defaults{"model.bin", "vocab.txt"};
  Settings changed{"m", "v", std::nullopt, 0.25F, false, 3, false, 11};
  // An empty override has to come back empty, although a tree of the older form, without that key,
  // reads as 7.
  Settings no_override{"m", "v", 9, std::nullopt, true, 1, true, std::nullopt};
  for (const auto& settings : {defaults, changed, no_override}) {
    expectSame(roundTrip(settings), settings);
  }
}

// The older form stores neither the filter switch nor the override.
std::shared_ptr<ar::Map> olderForm() {
  auto map = ar::Map::make();
  map->set("model_checkpoint", ar::str("m"));
  map->set("tokenizer_vocab", ar::str("v"));
  map->set("augmentation_frac", ar::f32(0.5F));
  map->set("batch_size", ar::u64(8));
  map->set("lowercase", ar::boolean(false));
  return map;
}

TEST(SpladeConfigSettingsTest, TheOlderFormReadsTheDefaults) {
  // The absent filter switch reads as true and the absent override as 7, while the absent
  // n_augmented_tokens stays empty.
  expectSame(Settings::fromArchive(*olderForm()),
             Settings{"m", "v", std::nullopt, 0.5F, true, 8, false, 7});
}

TEST(SpladeConfigSettingsTest, RefusesBadTrees) {
  auto out_of_range = olderForm();
  // 2^32 is one more than 32 bits can hold, so it is refused rather than cut down to 0.
  out_of_range->set("strong_sample_override", ar::u64(1ULL << 32));
  EXPECT_THROW(Settings::fromArchive(*out_of_range), std::invalid_argument);

  auto missing = ar::Map::make();
  missing->set("model_checkpoint", ar::str("m"));
  EXPECT_ANY_THROW(Settings::fromArchive(*missing));
}

}  // namespace
}  // namespace kestrin::data
