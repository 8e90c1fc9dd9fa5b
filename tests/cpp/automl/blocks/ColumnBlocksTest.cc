/*
 * Checks which input blocks a table's column types become, in which order, and what the closing
 * tabular block writes. Tests hand a small column map to build and mostly compare the result
 * through describe, whose one text per block covers kind, order and columns at once. Blocks for
 * single columns are expected in column name order, with the tabular block last even when it has
 * no columns.
 */
#include "automl/blocks/ColumnBlocks.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "automl/types/DataTypes.h"
#include "data/columns/MapInput.h"
#include "dataset/blocks/DateBlock.h"
#include "dataset/blocks/MetadataCategoricalBlock.h"
#include "dataset/blocks/SequenceBlock.h"
#include "dataset/blocks/TabularHashFeatures.h"
#include "dataset/blocks/TextBlock.h"
#include "dataset/columns/MapSampleRef.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"
#include "dataset/vectors/SegmentedSparseFeatureVector.h"

namespace kestrin::automl {
namespace {

// What the text and tabular blocks report as their dimension here; a metadata block reports the
// length of its vectors instead.
constexpr uint32_t kUnbounded = std::numeric_limits<uint32_t>::max();

// The two arguments decide the block: a delimiter leads to a text block, a metadata config
// together with vectors to a metadata block, and neither to a place in the tabular block alone.
DataTypePtr categorical(std::optional<char> delimiter = std::nullopt,
                        CategoricalMetadataConfigPtr metadata = nullptr) {
  return std::make_shared<CategoricalDataType>(std::nullopt, "str", delimiter, metadata);
}

// The casts are tried in turn and the first that fits names the block. A class not listed comes
// out as other, so it shows up in a comparison instead of vanishing.
std::string kindOf(const dataset::BlockPtr& block) {
  if (std::dynamic_pointer_cast<dataset::MetadataCategoricalBlock>(block)) {
    return "metadata";
  }
  if (std::dynamic_pointer_cast<dataset::TextBlock>(block)) {
    return "text";
  }
  if (std::dynamic_pointer_cast<dataset::DateBlock>(block)) {
    return "date";
  }
  if (std::dynamic_pointer_cast<dataset::SequenceBlock>(block)) {
    return "sequence";
  }
  if (std::dynamic_pointer_cast<dataset::TabularHashFeatures>(block)) {
    return "tabular";
  }
  return "other";
}

// Each block as its kind and the names of its columns.
std::vector<std::string> describe(const std::vector<dataset::BlockPtr>& blocks) {
  std::vector<std::string> texts;
  for (const auto& block : blocks) {
    std::string text = kindOf(block) + ":";
    for (const auto* column : block->columnIdentifiers()) {
      EXPECT_FALSE(column->hasNumber());
      text += column->name() + ",";
    }
    texts.push_back(text);
  }
  return texts;
}

std::vector<dataset::BlockPtr> build(const ColumnDataTypes& types,
                                     const std::set<std::string>& excluded = {},
                                     const TemporalRelationships& temporal = {},
                                     const MetadataVectors& metadata = {},
                                     const TabularOptions& options = {}) {
  return buildColumnBlocks(types, excluded, temporal, metadata, options);
}

TEST(ColumnBlocksTest, TextOnlyTableEndsWithEmptyTabularBlock) {
  auto text = std::make_shared<TextDataType>("char-3", "local", false);
  auto blocks = build({{"b", text}, {"a", std::make_shared<TextDataType>("words", "none", true)}});
  EXPECT_EQ(describe(blocks), (std::vector<std::string>{"text:a,", "text:b,", "tabular:"}));
  // Index 1 is column b although it was given first, because the blocks come sorted by name.
  auto text_block = std::dynamic_pointer_cast<dataset::TextBlock>(blocks[1]);
  EXPECT_EQ(text_block->tokenizer(), text->tokenizer());
  EXPECT_EQ(text_block->encoder(), text->encoder());
  for (const auto& block : blocks) {
    EXPECT_EQ(block->featureDim(), kUnbounded);
  }
}

TEST(ColumnBlocksTest, BlocksFollowTheColumnTypes) {
  // The test writes no m.csv: the vectors are passed in ready-made, and the config just marks the
  // column as having metadata.
  auto metadata_config =
      std::make_shared<CategoricalMetadataConfig>("m.csv", "id", ColumnDataTypes{}, ',');
  std::unordered_map<std::string, VornVector> vectors;
  vectors.emplace("x", VornVector::makeDenseVector({1.0, 2.0, 3.0}));
  // Vectors alone are not enough: plain_with_vectors has them but its type has no config, so it is
  // expected in the tabular block alone.
  MetadataVectors metadata = {
      {"meta", std::make_shared<dataset::PreprocessedVectors>(std::move(vectors), 3)},
      {"plain_with_vectors", std::make_shared<dataset::PreprocessedVectors>(
                                 std::unordered_map<std::string, VornVector>{}, 3)}};
  const ColumnDataTypes types = {
      {"amount", std::make_shared<NumericalDataType>(std::pair<double, double>{0, 10}, "xs")},
      {"date", std::make_shared<DateDataType>()},
      {"excluded", categorical()},
      {"graph", std::make_shared<NeighborsDataType>()},
      {"meta", categorical(std::nullopt, metadata_config)},
      {"node", std::make_shared<NodeIDDataType>()},
      {"plain", categorical()},
      {"plain_with_vectors", categorical()},
      {"seq", std::make_shared<SequenceDataType>(std::nullopt, ';', std::nullopt)},
      {"tags", categorical(';')}};
  auto blocks = build(types, {"excluded"}, {}, metadata);
  // Excluded, graph and node columns leave no trace. A metadata column shows up twice, in its own
  // block and in the tabular one.
  EXPECT_EQ(describe(blocks),
            (std::vector<std::string>{"date:date,", "metadata:meta,", "sequence:seq,", "text:tags,",
                                      "tabular:amount,meta,plain,plain_with_vectors,"}));
  EXPECT_EQ(std::dynamic_pointer_cast<dataset::MetadataCategoricalBlock>(blocks[1])->metadata(),
            metadata.at("meta"));
  EXPECT_EQ(blocks[1]->featureDim(), 3U);
  auto tags = std::dynamic_pointer_cast<dataset::TextBlock>(blocks[3]);
  EXPECT_TRUE(std::dynamic_pointer_cast<dataset::NaiveSplitTokenizer>(tags->tokenizer()));
  EXPECT_EQ(tags->tokenizer()->tokenize("a;b").size(), 2U);

  const auto& columns =
      std::dynamic_pointer_cast<dataset::TabularHashFeatures>(blocks.back())->columns();
  ASSERT_EQ(columns.size(), 4U);
  EXPECT_EQ(columns[0].first.type, dataset::TabularDataType::Numeric);
  // Granularity xs cuts the range 0 to 10 into 10 bins, each (10 - 0) / 10 = 1 wide.
  EXPECT_EQ(columns[0].first.num_bins, 10U);
  EXPECT_EQ(columns[0].first.bin_size, 1.0);
  EXPECT_EQ(columns[1].first.type, dataset::TabularDataType::Categorical);
}

TEST(ColumnBlocksTest, TrackedColumnsGetNoBlockUnlessTheyAreKeys) {
  const ColumnDataTypes types = {{"item", categorical(';')},
                                 {"other", categorical(';')},
                                 {"user", categorical(';')},
                                 {"date", std::make_shared<DateDataType>()}};
  // Both item and user are tracked under the key user; item loses its block, while user keeps one
  // because it is the key.
  const TemporalRelationships temporal = {
      {"user", {TemporalConfig::categorical("item", 2), TemporalConfig::categorical("user", 1)}}};
  EXPECT_EQ(describe(build(types, {}, temporal)),
            (std::vector<std::string>{"date:date,", "text:other,", "text:user,", "tabular:"}));
}

uint32_t tabularFeatures(bool contextual_columns) {
  TabularOptions options;
  options.contextual_columns = contextual_columns;
  auto blocks = build({{"a", categorical()}, {"b", categorical()}}, {}, {}, {}, options);
  const MapInput row = {{"a", "x"}, {"b", "y"}};
  dataset::MapSampleRef sample(row);
  dataset::SegmentedSparseFeatureVector vector(false);
  // The segment has to be opened, with the block's own dimension, before the block writes into it.
  vector.addFeatureSegment(blocks.back()->featureDim());
  blocks.back()->writeSegment(sample, vector);
  return vector.toVornVector().len;
}

TEST(ColumnBlocksTest, ContextualColumnsAddPairGrams) {
  // Two columns give one feature each; the pair of them adds more.
  EXPECT_EQ(tabularFeatures(false), 2U);
  EXPECT_GT(tabularFeatures(true), 2U);
}

TEST(ColumnBlocksTest, RefusesBadGranularity) {
  EXPECT_THROW(
      build({{"n", std::make_shared<NumericalDataType>(std::pair<double, double>{0, 1}, "huge")}}),
      std::invalid_argument);
}

}  // namespace
}  // namespace kestrin::automl
