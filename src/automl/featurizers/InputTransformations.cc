/*
 * Translates column types into an ordered list of transformations. Each column helper returns its
 * steps together with the name of the column they produce, and a TransformSeries gathers both, so
 * the closing FeatureHash knows what to read. nonTemporalTransformations stops before that hash,
 * leaving the caller to add columns and hash them itself, while inputTransformations adds the
 * temporal steps and finishes the chain. Both check the target and the reserved names before
 * removing any column.
 */
#include "automl/featurizers/InputTransformations.h"

#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "automl/featurizers/ColumnNames.h"
#include "automl/featurizers/TemporalTransformations.h"
#include "automl/types/DataTypes.h"
#include "data/transformations/Pipeline.h"
#include "data/transformations/sequence/HashPositionTransform.h"
#include "data/transformations/tabular/FeatureHash.h"
#include "data/transformations/tabular/StringHash.h"
#include "data/transformations/tabular/Tabular.h"
#include "data/transformations/temporal/Date.h"
#include "data/transformations/text/TextTokenizer.h"
#include "dataset/encoders/NGramEncoder.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"

namespace kestrin::automl {
namespace {

// Per-column tokens keep their full hash; only the final FeatureHash folds
// them into the input range.
constexpr uint32_t kUnboundedDim = std::numeric_limits<uint32_t>::max();
// Fixed so that equal elements hash alike in each chain built. With another value, new chains
// would give sequence tokens that a model trained on the old ones does not know.
constexpr uint32_t kSequenceHashSeed = 42;
// Year, month and day joined by hyphens; the options have no say in it.
constexpr const char* kDateFormat = "%Y-%m-%d";

// Needed because erasing a missing key does nothing, so a misspelt target would otherwise stay
// among the inputs unnoticed.
void checkTarget(const ColumnDataTypes& data_types, const std::string& target) {
  if (!data_types.contains(target)) {
    throw std::invalid_argument("Target column was not specified in data_types.");
  }
}

std::vector<data::OutputColumns> featurizedInput() {
  return {data::OutputColumns(kFeaturizedInputIndices, kFeaturizedInputValues)};
}

}  // namespace

// std::nullopt stands where a values column could be named, so the output is token indices alone.
ColumnTransform textTransform(const std::string& column, const TextDataType& type) {
  const std::string output = derivedColumnName(column, kTokenizedSuffix);
  return {{std::make_shared<data::TextTokenizer>(column, output, std::nullopt, type.tokenizer(),
                                                 type.encoder(), type.lowercase(), kUnboundedDim)},
          output};
}

// The type must have a delimiter, as value() throws without one; columnTransformations checks this
// first. With ';' the cell "red;blue" gives two tokens and no pair. Lowercasing is off, so "Red"
// and "red" stay different.
ColumnTransform multiCategoricalTransform(const std::string& column,
                                          const CategoricalDataType& type) {
  const std::string output = derivedColumnName(column, kCategoricalSuffix);
  return {{std::make_shared<data::TextTokenizer>(
              column, output, std::nullopt,
              std::make_shared<dataset::NaiveSplitTokenizer>(type.delimiter().value()),
              std::make_shared<dataset::NGramEncoder>(1), false, kUnboundedDim)},
          output};
}

// The hash step must come first, since the position step reads its numbers from the same column.
// In the sequence "a b a" both "a" elements get one hash from the first step, and the second step
// tells them apart by position.
ColumnTransform sequenceTransform(const std::string& column, const SequenceDataType& type) {
  const std::string output = derivedColumnName(column, kSequenceSuffix);
  return {{std::make_shared<data::StringHash>(column, column, kUnboundedDim, type.delimiter(),
                                              kSequenceHashSeed),
           std::make_shared<data::HashPositionTransform>(column, output, kUnboundedDim)},
          output};
}

ColumnTransform dateTransform(const std::string& column) {
  const std::string output = derivedColumnName(column, kDateSuffix);
  return {{std::make_shared<data::Date>(column, output, kDateFormat)}, output};
}

TransformSeries columnTransformations(const ColumnDataTypes& data_types,
                                      const TabularOptions& options) {
  TransformSeries series;
  std::vector<data::NumericalColumnSpec> numerical_columns;
  std::vector<data::CategoricalColumnSpec> categorical_columns;
  for (const auto& [name, type] : data_types) {
    if (auto text = asText(type)) {
      series.append(textTransform(name, *text));
    } else if (auto categorical = asCategorical(type)) {
      // A plain categorical column is only noted here and waits for the shared Tabular step.
      if (categorical->delimiter()) {
        series.append(multiCategoricalTransform(name, *categorical));
      } else {
        categorical_columns.emplace_back(name);
      }
    } else if (auto numerical = asNumerical(type)) {
      numerical_columns.emplace_back(name, numerical->range().first, numerical->range().second,
                                     numerical->numBins());
    } else if (auto sequence = asSequence(type)) {
      series.append(sequenceTransform(name, *sequence));
    } else if (asDate(type)) {
      // A type that matches no branch adds no steps and no output, and raises no error.
      series.append(dateTransform(name));
    }
  }
  // Placed after the loop because it needs the complete column lists. It is skipped when both are
  // empty, so output_columns does not name a column with nothing behind it.
  if (!numerical_columns.empty() || !categorical_columns.empty()) {
    series.append(ColumnTransform{{std::make_shared<data::Tabular>(
                                      std::move(numerical_columns), std::move(categorical_columns),
                                      kTabularColumns, options.contextual_columns)},
                                  kTabularColumns});
  }
  return series;
}

// If "user" tracks "movie", "movie" is dropped. A column tracked under two keys is harmless, since
// the second erase finds nothing.
void removeTrackedColumns(ColumnDataTypes& data_types, const TemporalRelationships& relationships) {
  for (const auto& [key, configs] : relationships) {
    for (const TemporalConfig& config : configs) {
      data_types.erase(config.columnName());
    }
  }
}

TransformSeries nonTemporalTransformations(ColumnDataTypes data_types, const std::string& target,
                                           const TabularOptions& options) {
  checkTarget(data_types, target);
  checkNoReservedColumnNames(data_types);
  // Works on the by-value copy, so the caller's map keeps its target.
  data_types.erase(target);
  return columnTransformations(data_types, options);
}

InputTransform inputTransformations(const ColumnDataTypes& data_types, const std::string& target,
                                    const TemporalRelationships& relationships,
                                    const TabularOptions& options, bool should_update_history) {
  checkTarget(data_types, target);
  checkNoReservedColumnNames(data_types);
  // A copy is needed because the temporal part below takes the full map, including the tracked
  // columns and the target.
  ColumnDataTypes inputs = data_types;
  removeTrackedColumns(inputs, relationships);
  inputs.erase(target);

  // Here the tokenizer writes indices and values itself, within feature_hash_range, so no
  // FeatureHash follows. A single column of another type falls through to the general chain.
  if (inputs.size() == 1 && relationships.empty()) {
    const auto& [name, type] = *inputs.begin();
    if (auto text = asText(type)) {
      return {std::make_shared<data::TextTokenizer>(
                  name, kFeaturizedInputIndices, kFeaturizedInputValues, text->tokenizer(),
                  text->encoder(), text->lowercase(), options.feature_hash_range),
              featurizedInput()};
    }
  }

  TransformSeries series = columnTransformations(inputs, options);
  series.append(
      temporalTransformations(data_types, target, relationships, options, should_update_history));
  // Added last, when output_columns holds the names from both the column part and the temporal
  // part. A text column and a numerical one, for example, arrive as the tokenized column and
  // kTabularColumns.
  series.transformations.push_back(
      std::make_shared<data::FeatureHash>(series.output_columns, kFeaturizedInputIndices,
                                          kFeaturizedInputValues, options.feature_hash_range));
  return {std::make_shared<data::Pipeline>(std::move(series.transformations)), featurizedInput()};
}

}  // namespace kestrin::automl
