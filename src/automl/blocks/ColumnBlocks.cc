/*
 * Turns a table's column types into the dataset blocks that featurize one input group. A first
 * pass settles which columns take part; a second walks the types and gives each column a block of
 * its own or an entry in a shared list of tabular columns. That list becomes a single hash block,
 * so it must be complete before the block is made.
 */
#include "automl/blocks/ColumnBlocks.h"

#include <limits>
#include <memory>

#include "automl/types/DataTypes.h"
#include "dataset/blocks/DateBlock.h"
#include "dataset/blocks/MetadataCategoricalBlock.h"
#include "dataset/blocks/SequenceBlock.h"
#include "dataset/blocks/TabularHashFeatures.h"
#include "dataset/blocks/TextBlock.h"
#include "dataset/encoders/NGramEncoder.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"

namespace kestrin::automl {
namespace {

constexpr uint32_t kUnboundedDim = std::numeric_limits<uint32_t>::max();

// Starts from all the columns, drops the tracked ones and puts the tracking keys back. With
// columns date, item and user, where user tracks item, the result is date and user.
std::set<std::string> featurizedColumns(const ColumnDataTypes& data_types,
                                        const TemporalRelationships& temporal_configs) {
  std::set<std::string> columns;
  for (const auto& [name, type] : data_types) {
    columns.insert(name);
  }
  for (const auto& [key, configs] : temporal_configs) {
    for (const TemporalConfig& config : configs) {
      columns.erase(config.columnName());
    }
  }
  // Needs a loop of its own after all the erasing: if user tracks item and item tracks user, both
  // were erased above and both must return, whatever the order of the map.
  for (const auto& [key, configs] : temporal_configs) {
    columns.insert(key);
  }
  return columns;
}

void addCategoricalBlocks(const std::string& name, const CategoricalDataType& type,
                          const MetadataVectors& metadata_vectors,
                          std::vector<dataset::BlockPtr>& blocks,
                          std::vector<dataset::TabularColumn>& tabular_columns) {
  dataset::ColumnIdentifier column(name);
  auto metadata = metadata_vectors.find(name);
  // The metadata block adds to the column's own features below and does not replace them.
  if (metadata != metadata_vectors.end() && type.metadata()) {
    blocks.push_back(std::make_shared<dataset::MetadataCategoricalBlock>(
        metadata->second->dim(), column, type.delimiter(), metadata->second));
  }
  // With a delimiter one cell can hold several values, so it is split and encoded as single
  // tokens. The false is the lowercase flag: "A" and "a" stay distinct.
  if (type.delimiter()) {
    blocks.push_back(std::make_shared<dataset::TextBlock>(
        column, std::make_shared<dataset::NaiveSplitTokenizer>(*type.delimiter()),
        std::make_shared<dataset::NGramEncoder>(1), false, kUnboundedDim));
  } else {
    tabular_columns.push_back(dataset::TabularColumn::Categorical(column));
  }
}

}  // namespace

std::vector<dataset::BlockPtr> buildColumnBlocks(const ColumnDataTypes& data_types,
                                                 const std::set<std::string>& excluded_columns,
                                                 const TemporalRelationships& temporal_configs,
                                                 const MetadataVectors& metadata_vectors,
                                                 const TabularOptions& options) {
  const std::set<std::string> featurized = featurizedColumns(data_types, temporal_configs);
  std::vector<dataset::BlockPtr> blocks;
  std::vector<dataset::TabularColumn> tabular_columns;
  for (const auto& [name, type] : data_types) {
    if (!featurized.contains(name) || excluded_columns.contains(name)) {
      continue;
    }
    dataset::ColumnIdentifier column(name);
    // A type that matches none of these tests adds no block and raises no error.
    if (auto categorical = asCategorical(type)) {
      addCategoricalBlocks(name, *categorical, metadata_vectors, blocks, tabular_columns);
    } else if (auto numerical = asNumerical(type)) {
      tabular_columns.push_back(
          dataset::TabularColumn::Numeric(column, numerical->range(), numerical->numBins()));
    } else if (auto text = asText(type)) {
      blocks.push_back(std::make_shared<dataset::TextBlock>(
          column, text->tokenizer(), text->encoder(), text->lowercase(), kUnboundedDim));
    } else if (asDate(type)) {
      blocks.push_back(std::make_shared<dataset::DateBlock>(column));
    } else if (auto sequence = asSequence(type)) {
      blocks.push_back(
          std::make_shared<dataset::SequenceBlock>(column, sequence->delimiter(), kUnboundedDim));
    }
  }
  blocks.push_back(std::make_shared<dataset::TabularHashFeatures>(tabular_columns, kUnboundedDim,
                                                                  options.contextual_columns));
  return blocks;
}

}  // namespace kestrin::automl
