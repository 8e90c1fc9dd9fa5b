#pragma once

#include <string>
#include <vector>

#include "automl/featurizers/TransformSeries.h"
#include "automl/types/CategoricalDataType.h"
#include "automl/types/DataType.h"
#include "automl/types/SequenceDataType.h"
#include "automl/types/TabularOptions.h"
#include "automl/types/TemporalConfig.h"
#include "automl/types/TextDataType.h"
#include "data/OutputColumns.h"

// The input chain of an auto-model from its column types: each column
// featurized on its own (in key order), the plain categorical and numerical
// columns together by one Tabular step, the temporal trackers, and a final
// FeatureHash joining every token column into the model input.
namespace kestrin::automl {

// A whole input chain: a Pipeline, or a lone TextTokenizer, and the one
// output record kFeaturizedInputIndices / kFeaturizedInputValues.
struct InputTransform {
  data::TransformationPtr transformation;
  std::vector<data::OutputColumns> output_columns;
};

// The chain of a featurizer; should_update_history as for the temporal
// part, which alone depends on it. A table of one text column besides the
// target and no relationships is tokenized straight into the model input.
InputTransform inputTransformations(const ColumnDataTypes& data_types, const std::string& target,
                                    const TemporalRelationships& relationships,
                                    const TabularOptions& options, bool should_update_history);

// The per-column part alone, without the target, for featurizers that join
// the columns themselves.
TransformSeries nonTemporalTransformations(ColumnDataTypes data_types, const std::string& target,
                                           const TabularOptions& options);

// Every column's own steps in key order, then the Tabular step when any
// plain categorical or numerical column exists.
TransformSeries columnTransformations(const ColumnDataTypes& data_types,
                                      const TabularOptions& options);

ColumnTransform textTransform(const std::string& column, const TextDataType& type);

// A categorical column with a delimiter, one token per category.
ColumnTransform multiCategoricalTransform(const std::string& column,
                                          const CategoricalDataType& type);

// The column replaced by its hashed elements under its own name, then the
// elements hashed with their positions.
ColumnTransform sequenceTransform(const std::string& column, const SequenceDataType& type);

ColumnTransform dateTransform(const std::string& column);

// Drops every column a configuration tracks; tracking keys stay.
void removeTrackedColumns(ColumnDataTypes& data_types, const TemporalRelationships& relationships);

}  // namespace kestrin::automl
