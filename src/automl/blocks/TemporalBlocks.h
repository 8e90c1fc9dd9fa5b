#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "automl/types/DataType.h"
#include "automl/types/TabularOptions.h"
#include "automl/types/TemporalConfig.h"
#include "dataset/blocks/Block.h"
#include "dataset/blocks/history/ItemHistoryCollection.h"
#include "dataset/blocks/history/QuantityHistoryTracker.h"
#include "dataset/vectors/PreprocessedVectors.h"

namespace kestrin::automl {

// History state by configuration index: the configurations numbered from 0
// in key order, then list order.
using QuantityTrackers = std::unordered_map<uint32_t, dataset::QuantityHistoryTrackerPtr>;
using ItemHistories = std::unordered_map<uint32_t, dataset::ItemHistoryCollectionPtr>;

// The metadata vectors of categorical columns, by column name.
using MetadataVectors = std::unordered_map<std::string, dataset::PreprocessedVectorsPtr>;

// "d"/"daily", "w"/"weekly", "b"/"biweekly" or "m"/"monthly", in any case.
dataset::TrackingGranularity timeGranularityFromString(const std::string& name);

// The one date column, first in key order; a second one or none fails.
std::string timestampColumn(const ColumnDataTypes& data_types);

// The history blocks of the configurations: item histories for categorical
// ones (and, with use_metadata and vectors for the column, a second block
// over the items' metadata), count histories for numerical ones. Trackers
// and collections are taken from the maps, created there when missing, so
// a second build shares the first one's. The table needs exactly one date
// column, the timestamp.
std::vector<dataset::BlockPtr> buildTemporalBlocks(
    const ColumnDataTypes& data_types, const TemporalRelationships& temporal_configs,
    const MetadataVectors& metadata_vectors, QuantityTrackers& quantity_trackers,
    ItemHistories& item_histories, bool should_update_history, const TabularOptions& options);

}  // namespace kestrin::automl
