#pragma once

#include <cstdint>
#include <string>

#include "automl/featurizers/TransformSeries.h"
#include "automl/types/DataType.h"
#include "automl/types/TabularOptions.h"
#include "automl/types/TemporalConfig.h"

// The temporal part of an input chain: the date column cast to a timestamp,
// then per configuration a preparing step and its tracker. Trackers are
// numbered over all keys (in key order) and configurations (in list order);
// the number names both a tracker's output column and its history in the
// State, so chains built from the same relationships share histories.
namespace kestrin::automl {

// Empty without relationships; otherwise the timestamp cast, then every
// tracker with its preparing step. The output names are the trackers' only.
// should_update_history is true for the training chain, whose trackers
// record rows, false for the prediction chain, whose trackers only read.
TransformSeries temporalTransformations(const ColumnDataTypes& data_types,
                                        const std::string& target,
                                        const TemporalRelationships& relationships,
                                        const TabularOptions& options, bool should_update_history);

// The one date column of the whole table cast to seconds in
// kTimestampColumn.
ColumnTransform timestampCast(const ColumnDataTypes& data_types);

// The key must be a categorical column other than the target.
void verifyTrackingKey(const std::string& tracking_key, const ColumnDataTypes& data_types,
                       const std::string& target);

void verifyTrackedColumn(const TemporalConfig& config, const ColumnDataTypes& data_types);

// The tracked column hashed to items, then the tracker over them. A tracker
// of the target in a prediction chain hashes nothing (the target is not
// there), and never counts the current row.
ColumnTransform categoricalTemporalTransform(const ColumnDataTypes& data_types,
                                             const std::string& tracking_key,
                                             const std::string& timestamp_column,
                                             const CategoricalTemporalConfig& config,
                                             const std::string& target, bool should_update_history,
                                             int64_t time_lag, uint32_t n);

// The tracked column cast to floats, then the tracker over them, with the
// same rules for the target. lookahead is in periods.
ColumnTransform numericalTemporalTransform(const ColumnDataTypes& data_types,
                                           const std::string& tracking_key,
                                           const std::string& timestamp_column,
                                           const NumericalTemporalConfig& config,
                                           const std::string& target, bool should_update_history,
                                           int64_t interval_seconds, uint32_t lookahead,
                                           uint32_t n);

// The seconds of one period of the options' time granularity.
int64_t granularitySeconds(const TabularOptions& options);

}  // namespace kestrin::automl
