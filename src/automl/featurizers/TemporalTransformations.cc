/*
 * Turns the configured temporal relationships into a series of steps that track, per key, the past
 * values of other columns. The timestamp is cast once at the front, then each configuration adds
 * an optional step preparing its column and a step that keeps the history and writes an output
 * column. A flag selects between a chain that updates histories and one that only reads them. A
 * running number names the trackers, so chains built from the same relationships in the same order
 * use the same names.
 */
#include "automl/featurizers/TemporalTransformations.h"

#include <iostream>
#include <memory>
#include <stdexcept>

#include "automl/blocks/TemporalBlocks.h"
#include "automl/featurizers/ColumnNames.h"
#include "automl/types/DataTypes.h"
#include "data/transformations/casts/CastToValue.h"
#include "data/transformations/tabular/StringHash.h"
#include "data/transformations/temporal/CategoricalTemporal.h"
#include "data/transformations/temporal/NumericalTemporal.h"
#include "dataset/blocks/history/QuantityHistoryTracker.h"

namespace kestrin::automl {
namespace {

// Timestamps are parsed as year, month and day, with no time of day.
constexpr const char* kTemporalTransformationsDateFormat = "%Y-%m-%d";
// Part of how an item's text becomes its id. Another value would give the same item a different id
// from the one it was hashed to before.
constexpr uint32_t kItemHashSeed = 42;

// The current row's value of the target is not there at prediction time,
// whatever the configuration claims.
bool includeCurrentRow(const std::string& column, bool column_known_during_inference,
                       const std::string& target) {
  const bool is_target = column == target;
  if (is_target && column_known_during_inference) {
    std::cerr << "Warning: Ignoring 'include_current_row' for temporal tracker on column '"
              << column << "' since it is the target column." << std::endl;
  }
  return column_known_during_inference && !is_target;
}

// The prediction chain has no target column to prepare.
bool preparesColumn(const std::string& column, const std::string& target,
                    bool should_update_history) {
  // Only one case is skipped: the tracked column is the target and histories are not updated.
  // Every other tracked column is prepared in both kinds of chain.
  return column != target || should_update_history;
}

}  // namespace

// The length of one period in seconds. Numerical trackers take it as their interval, and
// categorical ones take it multiplied by the lookahead as their time lag.
int64_t granularitySeconds(const TabularOptions& options) {
  return dataset::secondsPerPeriod(timeGranularityFromString(options.time_granularity));
}

// Writes to a fixed column name, so one cast serves every tracker and they need not know the
// timestamp column's original name.
ColumnTransform timestampCast(const ColumnDataTypes& data_types) {
  return {{std::make_shared<data::CastToValue<int64_t>>(
              timestampColumn(data_types), kTimestampColumn, kTemporalTransformationsDateFormat)},
          kTimestampColumn};
}

// The key must be a declared categorical column other than the target. The lookup result is tested
// before it is dereferenced, so an undeclared key gets its own message.
void verifyTrackingKey(const std::string& tracking_key, const ColumnDataTypes& data_types,
                       const std::string& target) {
  auto found = data_types.find(tracking_key);
  if (found == data_types.end()) {
    throw std::invalid_argument("Tracking key column '" + tracking_key +
                                "' is not specified in data_types.");
  }
  if (!asCategorical(found->second)) {
    throw std::invalid_argument("Tracking key column must be categorical.");
  }
  if (tracking_key == target) {
    throw std::invalid_argument("Tracking key column cannot be the label column.");
  }
}

// Runs before the transform builders, which look the column up with at() and would otherwise fail
// with a bare out_of_range that does not name the column.
void verifyTrackedColumn(const TemporalConfig& config, const ColumnDataTypes& data_types) {
  if (!data_types.contains(config.columnName())) {
    throw std::invalid_argument("Tracked column '" + config.columnName() +
                                "' is not specified in data_types.");
  }
}

ColumnTransform categoricalTemporalTransform(const ColumnDataTypes& data_types,
                                             const std::string& tracking_key,
                                             const std::string& timestamp_column,
                                             const CategoricalTemporalConfig& config,
                                             const std::string& target, bool should_update_history,
                                             int64_t time_lag, uint32_t n) {
  const std::string& column = config.column_name;
  auto categorical = asCategorical(data_types.at(column));
  if (!categorical) {
    throw std::invalid_argument("Expected the tracked column '" + column + "' to be categorical.");
  }
  const bool include_current_row =
      includeCurrentRow(column, config.column_known_during_inference, target);
  // Named after the column alone, not the tracker number. Two categorical trackers on one column
  // write the same ids to it, because the delimiter and the seed are the same for both.
  const std::string items = derivedColumnName(column, kItemIdsSuffix);
  const std::string tracker = temporalColumnName(n);
  ColumnTransform result{{}, tracker};
  // When the step is skipped, the items column is never made, though its name still goes to the
  // tracker below. That tracker neither updates its history nor includes the current row, since
  // the target always yields false for include_current_row.
  if (preparesColumn(column, target, should_update_history)) {
    result.transformations.push_back(std::make_shared<data::StringHash>(
        column, items, std::nullopt, categorical->delimiter(), kItemHashSeed));
  }
  result.transformations.push_back(std::make_shared<data::CategoricalTemporal>(
      tracking_key, items, timestamp_column, tracker, tracker, config.track_last_n,
      should_update_history, include_current_row, time_lag));
  return result;
}

ColumnTransform numericalTemporalTransform(const ColumnDataTypes& data_types,
                                           const std::string& tracking_key,
                                           const std::string& timestamp_column,
                                           const NumericalTemporalConfig& config,
                                           const std::string& target, bool should_update_history,
                                           int64_t interval_seconds, uint32_t lookahead,
                                           uint32_t n) {
  const std::string& column = config.column_name;
  if (!asNumerical(data_types.at(column))) {
    throw std::invalid_argument("Expected the tracked column '" + column + "' to be numerical.");
  }
  // For the target this is false even if the configuration says the column is known, which keeps
  // the label out of its own features.
  const bool include_current_row =
      includeCurrentRow(column, config.column_known_during_inference, target);
  const std::string values = derivedColumnName(column, kNumericalValueSuffix);
  const std::string tracker = temporalColumnName(n);
  ColumnTransform result{{}, tracker};
  if (preparesColumn(column, target, should_update_history)) {
    result.transformations.push_back(std::make_shared<data::CastToValue<float>>(column, values));
  }
  // The interval and the lookahead are passed separately, the lookahead as a number of periods,
  // whereas the categorical tracker receives a single lag already in seconds.
  result.transformations.push_back(std::make_shared<data::NumericalTemporal>(
      tracking_key, values, timestamp_column, tracker, tracker, config.history_length,
      interval_seconds, should_update_history, include_current_row, lookahead));
  return result;
}

TransformSeries temporalTransformations(const ColumnDataTypes& data_types,
                                        const std::string& target,
                                        const TemporalRelationships& relationships,
                                        const TabularOptions& options, bool should_update_history) {
  TransformSeries series;
  // Returns before the timestamp is looked up, so data without temporal relationships is not asked
  // for a timestamp column.
  if (relationships.empty()) {
    return series;
  }
  // Goes first because every tracker appended below reads the cast column.
  ColumnTransform timestamp = timestampCast(data_types);
  series.transformations = std::move(timestamp.transformations);
  // Counts across all keys and is not reset for each one. With two configurations under the first
  // key and one under the second, the trackers get 0, 1 and 2; a reset would give the third the
  // name of the first.
  uint32_t n = 0;
  for (const auto& [key, configs] : relationships) {
    verifyTrackingKey(key, data_types, target);
    for (const TemporalConfig& config : configs) {
      verifyTrackedColumn(config, data_types);
      const int64_t seconds = granularitySeconds(options);
      if (config.isNumerical()) {
        series.append(numericalTemporalTransform(
            data_types, key, kTimestampColumn, config.asNumerical(), target, should_update_history,
            seconds, options.lookahead, n));
      } else {
        // The lag is the lookahead in seconds: with a period of 86400 seconds and a lookahead of 3
        // it is 259200. A lookahead of 0 gives no lag.
        series.append(categoricalTemporalTransform(
            data_types, key, kTimestampColumn, config.asCategorical(), target,
            should_update_history, seconds * static_cast<int64_t>(options.lookahead), n));
      }
      n++;
    }
  }
  return series;
}

}  // namespace kestrin::automl
