/*
 * Gives each row the items its user met most recently, taken from a per-user history kept in the
 * State. apply handles rows strictly in order: it reads a user's history, checks that time does
 * not run backwards, collects up to the wanted number of items from newest to oldest, and then may
 * trim the history and add the row's own items. What one row adds is seen by later rows and later
 * calls with the same State and tracker key. buildExplanationMap goes through apply too, and so
 * has the same effect on the history.
 */
#include "archive/BinaryArchives.h"

#include "data/transformations/temporal/CategoricalTemporal.h"

#include <cereal/types/string.hpp>

#include <stdexcept>
#include <vector>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/state/State.h"
#include "data/transformations/ExplanationMap.h"

namespace kestrin::data {

namespace {

// Archives are matched to this reader by the "type" that toArchive writes.
const Transformation::ArchiveReaders::Registration kCategoricalTemporalReader(
    "categorical_temporal", Transformation::ArchiveReaders::construct<CategoricalTemporal>);

// Whether a record of `timestamp` is old enough for a row at `now`: at most
// now - lag, compared without overflow.
bool isOldEnough(int64_t timestamp, int64_t now, int64_t lag) {
  // The bound is inclusive: at now 30 with a lag of 10, a record of time 20 counts and one of 21
  // does not.
  return static_cast<__int128>(timestamp) <= static_cast<__int128>(now) - lag;
}

}  // namespace

CategoricalTemporal::CategoricalTemporal(std::string user_column, std::string item_column,
                                         std::string timestamp_column, std::string output_column,
                                         std::string tracker_key, uint64_t track_last_n,
                                         bool should_update_history, bool include_current_row,
                                         int64_t time_lag)
    : _user_column(std::move(user_column)),
      _item_column(std::move(item_column)),
      _timestamp_column(std::move(timestamp_column)),
      _output_column(std::move(output_column)),
      _tracker_key(std::move(tracker_key)),
      _track_last_n(track_last_n),
      _should_update_history(should_update_history),
      _include_current_row(include_current_row),
      _time_lag(time_lag) {}

CategoricalTemporal::CategoricalTemporal(const ar::Archive& archive)
    : CategoricalTemporal(
          archive.getAs<std::string>("user_column"), archive.getAs<std::string>("item_column"),
          archive.getAs<std::string>("timestamp_column"),
          archive.getAs<std::string>("output_column"), archive.getAs<std::string>("tracker_key"),
          archive.getAs<uint64_t>("track_last_n"), archive.getAs<bool>("should_update_history"),
          archive.getAs<bool>("include_current_row"), archive.getAs<int64_t>("time_lag")) {}

ColumnMap CategoricalTemporal::apply(ColumnMap columns, State& state) const {
  auto users = columns.getValueColumn<std::string>(_user_column);
  ArrayColumnBasePtr<uint32_t> items;
  // The item column is fetched only if it will be read, so a table without it works when history
  // is neither updated nor joined by the current row.
  if (_should_update_history || _include_current_row) {
    items = columns.getArrayColumn<uint32_t>(_item_column);
  }
  auto timestamps = columns.getValueColumn<int64_t>(_timestamp_column);
  // Histories are looked up by tracker key, so transformations given the same key and State work
  // on the same ones.
  auto& tracker = state.itemHistoryTrackers()[_tracker_key];

  std::vector<std::vector<uint32_t>> rows(columns.numRows());
  // A plain loop in row order, because a row may depend on the history left by the rows before it.
  for (size_t row = 0; row < rows.size(); row++) {
    const auto& user = users->value(row);
    const int64_t now = timestamps->value(row);
    auto& out = rows[row];

    // With a nonzero lag the row's own items are left out even if include_current_row is set.
    if (_include_current_row && _time_lag == 0) {
      const auto own = items->row(row);
      // Runs backwards to match the newest-first order of the history: items 4, 5, 6 with room for
      // two give 6, 5.
      for (size_t i = own.size(); i-- > 0;) {
        out.push_back(own[i]);
        if (out.size() >= _track_last_n) {
          break;
        }
      }
    }

    auto& history = tracker[user];
    // Equal timestamps are accepted; only going back in time fails. Records are thus sorted by
    // time, which the trimming below relies on.
    if (!history.empty() && now < history.back().timestamp) {
      throw std::invalid_argument(
          "Expected increasing timestamps for each tracking key. Found timestamp " +
          std::to_string(now) + " after seeing timestamp " +
          std::to_string(history.back().timestamp) + " for tracking key '" + user + "'.");
    }

    // Counts every record looked at, including those still too recent to be used, since later rows
    // may need them.
    size_t examined = 0;
    // Say items 1, 2, 3, 4 have times 5, 10, 20, 30, and a row at 35 wants two items with a lag of
    // 10. Item 4 is passed over, 3 and 2 are taken, and examined ends at 3.
    for (auto record = history.rbegin(); record != history.rend() && out.size() < _track_last_n;
         ++record, examined++) {
      if (isOldEnough(record->timestamp, now, _time_lag)) {
        out.push_back(record->item);
      }
    }

    if (_should_update_history) {
      // Keeps just the examined records at the end; in the example above, item 1 goes. As time
      // only moves forward, records older than those already filling a row would not be reached
      // again. This must come before the new items are added, since examined counts back from the
      // old end.
      history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(examined));
      // Added after the row's output was built, so a row does not find its own items in the
      // history. They share one timestamp, and the last of them counts as the newest.
      for (uint32_t item : items->row(row)) {
        history.push_back({item, now});
      }
    }
  }

  columns.setColumn(_output_column, ArrayColumn<uint32_t>::make(std::move(rows)));
  return columns;
}

void CategoricalTemporal::buildExplanationMap(const ColumnMap& input, State& state,
                                              ExplanationMap& explanations) const {
  // The tokens come from a real run of apply, so with should_update_history set, explaining a row
  // also records its items.
  const auto output = apply(input, state).getArrayColumn<uint32_t>(_output_column);
  for (uint32_t item : output->row(0)) {
    explanations.store(_output_column, item, "User interaction with item: " + std::to_string(item));
  }
}

// Only the settings are saved here; the histories belong to the State.
ar::ArchivePtr CategoricalTemporal::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("categorical_temporal"));
  map->set("user_column", ar::str(_user_column));
  map->set("item_column", ar::str(_item_column));
  map->set("timestamp_column", ar::str(_timestamp_column));
  map->set("output_column", ar::str(_output_column));
  map->set("tracker_key", ar::str(_tracker_key));
  map->set("track_last_n", ar::u64(_track_last_n));
  map->set("should_update_history", ar::boolean(_should_update_history));
  map->set("include_current_row", ar::boolean(_include_current_row));
  map->set("time_lag", ar::int64(_time_lag));
  return map;
}

}  // namespace kestrin::data

// Binary archives refer to the type by this name, so it has to outlive any renaming of the class.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::data::CategoricalTemporal,
                               "kestrin::data::CategoricalTemporal")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::data::Transformation,
                                     kestrin::data::CategoricalTemporal)
