/*
 * Turns the temporal tracking configurations of a table into dataset blocks that read and record
 * each user's past items or quantities. buildTemporalBlocks first settles the timestamp column and
 * the granularity, then walks the configurations under one running index and hands each to the
 * categorical or the numerical helper. The helpers check the tracked column's type, take the
 * history state for that index from the caller's maps or create it, and append blocks that hold a
 * shared pointer to it. Builds given the same maps and the same configurations therefore work on
 * the same histories.
 */
#include "automl/blocks/TemporalBlocks.h"

#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include "automl/types/DataTypes.h"
#include "dataset/blocks/history/UserCountHistoryBlock.h"
#include "dataset/blocks/history/UserItemHistoryBlock.h"
#include "utils/Ascii.h"

namespace kestrin::automl {
namespace {

constexpr uint32_t kTemporalBlocksUnboundedDim = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kSketchRows = 5;
constexpr uint64_t kSketchRange = 4194304;

// What every block of one build shares.
struct TemporalContext {
  // Held by reference, like the vectors and options below, so a context must not outlive the
  // arguments of the buildTemporalBlocks call that made it.
  const ColumnDataTypes& data_types;
  const MetadataVectors& metadata_vectors;
  dataset::ColumnIdentifier timestamp;
  dataset::TrackingGranularity granularity;
  bool should_update_history;
  const TabularOptions& options;
};

void addItemHistoryBlocks(const TemporalContext& context, const std::string& key,
                          const CategoricalTemporalConfig& config, uint32_t index,
                          ItemHistories& item_histories, std::vector<dataset::BlockPtr>& blocks) {
  auto found = context.data_types.find(config.column_name);
  if (found == context.data_types.end()) {
    throw std::invalid_argument("The tracked column '" + config.column_name +
                                "' is not found in data_types.");
  }
  auto categorical = asCategorical(found->second);
  if (!categorical) {
    throw std::invalid_argument("temporal.categorical can only be used with categorical columns.");
  }
  // operator[] inserts a null pointer for a new index, which the next lines fill. The column
  // checks come first, so a refused configuration leaves no null entry behind in the caller's map.
  dataset::ItemHistoryCollectionPtr& collection = item_histories[index];
  if (!collection) {
    collection = std::make_shared<dataset::ItemHistoryCollection>();
  }
  // The lookahead counts periods while the block takes its lag in seconds. Widening before the
  // multiplication keeps the product in 64 bits.
  const int64_t time_lag = static_cast<int64_t>(context.options.lookahead) *
                           dataset::secondsPerPeriod(context.granularity);
  // Both blocks of a configuration come from here, so they can differ only in whether they record
  // and in their metadata; key, lag, length and collection stay the same.
  auto makeBlock = [&](bool should_update_history, dataset::PreprocessedVectorsPtr metadata) {
    return std::make_shared<dataset::UserItemHistoryBlock>(
        dataset::ColumnIdentifier(key), dataset::ColumnIdentifier(config.column_name),
        context.timestamp, collection, config.track_last_n, kTemporalBlocksUnboundedDim,
        should_update_history, config.column_known_during_inference, categorical->delimiter(),
        time_lag, std::move(metadata));
  };
  blocks.push_back(makeBlock(context.should_update_history, nullptr));
  auto metadata = context.metadata_vectors.find(config.column_name);
  if (config.use_metadata && metadata != context.metadata_vectors.end()) {
    // The first block already records the row's items in the shared
    // collection; recording them again would count every row twice.
    blocks.push_back(makeBlock(false, metadata->second));
  }
}

void addCountHistoryBlock(const TemporalContext& context, const std::string& key,
                          const NumericalTemporalConfig& config, uint32_t index,
                          QuantityTrackers& quantity_trackers,
                          std::vector<dataset::BlockPtr>& blocks) {
  // A column absent from data_types leaves at() as std::out_of_range, not as the invalid_argument
  // thrown for a column of the wrong type.
  if (!asNumerical(context.data_types.at(config.column_name))) {
    throw std::invalid_argument("temporal.numerical can only be used with numerical columns.");
  }
  // Lookahead, history length and granularity shape a tracker only when it is created. If the map
  // already has one for this index, it is used as it stands, even if this build's options differ.
  dataset::QuantityHistoryTrackerPtr& tracker = quantity_trackers[index];
  if (!tracker) {
    tracker = std::make_shared<dataset::QuantityHistoryTracker>(
        context.options.lookahead, config.history_length, context.granularity, kSketchRows,
        kSketchRange);
  }
  blocks.push_back(std::make_shared<dataset::UserCountHistoryBlock>(
      dataset::ColumnIdentifier(key), dataset::ColumnIdentifier(config.column_name),
      context.timestamp, tracker, context.should_update_history,
      config.column_known_during_inference));
}

}  // namespace

std::string timestampColumn(const ColumnDataTypes& data_types) {
  std::optional<std::string> timestamp;
  // The loop runs on after the first date column, because only a full pass can show that there is
  // no second one.
  for (const auto& [name, type] : data_types) {
    if (asDate(type)) {
      if (timestamp) {
        throw std::invalid_argument("There can only be one timestamp column.");
      }
      timestamp = name;
    }
  }
  if (!timestamp) {
    throw std::invalid_argument(
        "There has to be a timestamp column in order to use temporal tracking relationships.");
  }
  return *timestamp;
}

dataset::TrackingGranularity timeGranularityFromString(const std::string& name) {
  const std::string lower = ascii::toLower(name);
  if (lower == "d" || lower == "daily") {
    return dataset::TrackingGranularity::Daily;
  }
  if (lower == "w" || lower == "weekly") {
    return dataset::TrackingGranularity::Weekly;
  }
  if (lower == "b" || lower == "biweekly") {
    return dataset::TrackingGranularity::Biweekly;
  }
  if (lower == "m" || lower == "monthly") {
    return dataset::TrackingGranularity::Monthly;
  }
  // The message quotes the name as the caller wrote it, not the lowered copy used for matching.
  throw std::invalid_argument(name +
                              " is not a valid granularity option. The options are 'daily' / "
                              "'d', 'weekly' / 'w', 'biweekly' / 'b', and 'monthly' / 'm',");
}

std::vector<dataset::BlockPtr> buildTemporalBlocks(
    const ColumnDataTypes& data_types, const TemporalRelationships& temporal_configs,
    const MetadataVectors& metadata_vectors, QuantityTrackers& quantity_trackers,
    ItemHistories& item_histories, bool should_update_history, const TabularOptions& options) {
  // Built before any configuration is looked at, so a missing or second date column, or a bad
  // granularity, fails even when temporal_configs is empty.
  const TemporalContext context{data_types,
                                metadata_vectors,
                                dataset::ColumnIdentifier(timestampColumn(data_types)),
                                timeGranularityFromString(options.time_granularity),
                                should_update_history,
                                options};
  std::vector<dataset::BlockPtr> blocks;
  // One count runs over both kinds of configuration and does not restart at a new key. With two
  // configurations under key a (categorical, numerical) and one categorical under b, the indices
  // are 0, 1 and 2: item_histories gets 0 and 2, quantity_trackers gets 1. Adding or reordering
  // configurations shifts the indices, and a later build would then pick up another
  // configuration's history.
  uint32_t index = 0;
  for (const auto& [key, configs] : temporal_configs) {
    if (!data_types.contains(key)) {
      throw std::invalid_argument("The tracking key '" + key + "' is not found in data_types.");
    }
    for (const TemporalConfig& config : configs) {
      if (config.isCategorical()) {
        addItemHistoryBlocks(context, key, config.asCategorical(), index, item_histories, blocks);
      } else {
        addCountHistoryBlock(context, key, config.asNumerical(), index, quantity_trackers, blocks);
      }
      index++;
    }
  }
  return blocks;
}

}  // namespace kestrin::automl
