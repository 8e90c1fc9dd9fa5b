/*
 * Builds the column types and ready-made featurizers the tests share, with the text and temporal
 * builders both going through labelledFeaturizer, so a change to its label chain reaches them too.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automl/TrackingTable.h"
#include "automl/featurizers/ColumnNames.h"
#include "automl/featurizers/Featurizer.h"
#include "automl/types/DataTypes.h"
#include "data/transformations/text/StringIDLookup.h"

namespace kestrin::testing {

// Without a delimiter a cell is one category; with one it is split into several.
inline automl::DataTypePtr categoricalType(std::optional<char> delimiter = std::nullopt) {
  return std::make_shared<automl::CategoricalDataType>(std::nullopt, "str", delimiter, nullptr);
}

inline automl::DataTypePtr textType() {
  return std::make_shared<automl::TextDataType>("words", "none", true);
}

// A featurizer whose label chain numbers the target's labels in a
// vocabulary of the State.
inline std::shared_ptr<automl::Featurizer> labelledFeaturizer(
    automl::ColumnDataTypes data_types, const std::string& target,
    const automl::TemporalRelationships& relationships = {},
    std::optional<char> label_delimiter = std::nullopt) {
  // SumToOne weights a row's labels to a total of 1. The lookup gets its delimiter from
  // label_delimiter and not from the target's column type.
  return std::make_shared<automl::Featurizer>(
      std::move(data_types), relationships, target,
      std::make_shared<data::StringIDLookup>(target, automl::kLabelsColumn, "labels", 100,
                                             label_delimiter),
      std::vector<data::OutputColumns>{
          data::OutputColumns(automl::kLabelsColumn, data::ValueFillType::SumToOne)},
      automl::TabularOptions{});
}

// body (text) to tag (categorical, ';' between labels).
inline std::shared_ptr<automl::Featurizer> textFeaturizer() {
  // The ';' is given twice, to the column type and to the label lookup, and both must agree.
  return labelledFeaturizer({{"body", textType()}, {"tag", categoricalType(';')}}, "tag", {}, ';');
}

// trackingTable with a categorical target, the items of each user tracked.
inline std::shared_ptr<automl::Featurizer> temporalFeaturizer() {
  automl::ColumnDataTypes data_types = trackingTable();
  data_types["label"] = categoricalType();
  // One tracker of each kind, so a featurized training row fills both the item and the count
  // histories.
  return labelledFeaturizer(data_types, "label",
                            {{"user",
                              {automl::TemporalConfig::categorical("item", 3),
                               automl::TemporalConfig::numerical("amount", 2)}}});
}

}  // namespace kestrin::testing
