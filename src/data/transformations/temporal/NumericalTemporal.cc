/*
 * Turns each row into a normalized window of per-interval sums, read from a history that the State
 * keeps per tracker key and user. Both public constructors go through an unchecked one and then
 * validate the window, which apply relies on for its division and indexing. Apply first has
 * applyBytes estimate the memory, before it touches the State. It then handles the rows strictly
 * in order: it reads the window, prunes and records if it updates, and normalizes the output last.
 * The histories hold raw sums; only the output is scaled.
 */
#include "data/transformations/temporal/NumericalTemporal.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/ArchiveTree.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/StringBytes.h"
#include "data/state/State.h"
#include "dataset/blocks/history/HistoryNormalization.h"
#include "utils/parsing/Validation.h"

namespace kestrin::data {

namespace {

// Must match the "type" that toArchive writes.
const Transformation::ArchiveReaders::Registration kNumericalTemporalReader(
    "numerical_temporal", Transformation::ArchiveReaders::construct<NumericalTemporal>);

}  // namespace

NumericalTemporal::NumericalTemporal(std::string user_column, std::string value_column,
                                     std::string timestamp_column, std::string output_column,
                                     std::string tracker_key, uint64_t history_len,
                                     int64_t interval_len, bool should_update_history,
                                     bool include_current_row, int64_t time_lag)
    : NumericalTemporal(Unchecked{}, std::move(user_column), std::move(value_column),
                        std::move(timestamp_column), std::move(output_column),
                        std::move(tracker_key), history_len, interval_len, should_update_history,
                        include_current_row, time_lag) {
  if (_time_lag < 0) {
    throw std::invalid_argument("time_lag must be > 0.");
  }
  // With a lag the window ends before the row's own interval, so it has no place for the row's own
  // value.
  if (_time_lag != 0 && _include_current_row) {
    throw std::invalid_argument("time_lag must be 0 if include_current_row=True.");
  }
  validateWindow();
}

// Only the window is checked here, so a stored lag can be negative or go together with
// include_current_row, which the other constructor refuses.
NumericalTemporal::NumericalTemporal(const ar::Archive& archive)
    : NumericalTemporal(
          Unchecked{}, archive.getAs<std::string>("user_column"),
          archive.getAs<std::string>("value_column"),
          archive.getAs<std::string>("timestamp_column"),
          archive.getAs<std::string>("output_column"), archive.getAs<std::string>("tracker_key"),
          archive.getAs<uint64_t>("history_len"), archive.getAs<int64_t>("interval_len"),
          archive.getAs<bool>("should_update_history"), archive.getAs<bool>("include_current_row"),
          archive.getAs<int64_t>("interval_lag")) {
  validateWindow();
}

NumericalTemporal::NumericalTemporal(Unchecked, std::string user_column, std::string value_column,
                                     std::string timestamp_column, std::string output_column,
                                     std::string tracker_key, uint64_t history_len,
                                     int64_t interval_len, bool should_update_history,
                                     bool include_current_row, int64_t time_lag)
    : _user_column(std::move(user_column)),
      _value_column(std::move(value_column)),
      _timestamp_column(std::move(timestamp_column)),
      _output_column(std::move(output_column)),
      _tracker_key(std::move(tracker_key)),
      _history_len(history_len),
      _interval_len(interval_len),
      _should_update_history(should_update_history),
      _include_current_row(include_current_row),
      _time_lag(time_lag) {}

ColumnMap NumericalTemporal::apply(ColumnMap columns, State& state) const {
  auto users = columns.getValueColumn<std::string>(_user_column);
  // The value column is fetched only if it is needed, so a read-only transformation without the
  // current row works on columns that lack it.
  ValueColumnBasePtr<float> values;
  if (_should_update_history || _include_current_row) {
    values = columns.getValueColumn<float>(_value_column);
  }
  auto timestamps = columns.getValueColumn<int64_t>(_timestamp_column);
  // This must stay ahead of the tracker lookup below, which inserts a missing tracker: a refusal
  // then leaves the State unchanged.
  util::checkedArrayBytes({applyBytes(columns, state)}, 1, "history_len");
  auto& tracker = state.countHistoryTrackers()[_tracker_key];

  std::vector<std::vector<float>> rows(columns.numRows());
  for (size_t row = 0; row < rows.size(); row++) {
    const auto& user = users->value(row);
    const int64_t interval = timestamps->value(row) / _interval_len;
    auto& out = rows[row];
    out.assign(_history_len, 0.0F);

    // The lag is tested again because an archive can combine include_current_row with a non-zero
    // lag; the row's value is then left out. When the branch runs, validateWindow has ensured that
    // out is not empty.
    if (_include_current_row && _time_lag == 0) {
      out.back() += values->value(row);
    }

    // Creates an empty history for a new user even when nothing is recorded, which is why
    // applyBytes charges for new users in either case.
    auto& history = tracker[user];
    // An equal interval is allowed. The order matters because the backward scan below stops at the
    // first record that is too old.
    if (!history.empty() && interval < history.back().interval) {
      throw std::invalid_argument(
          "Expected increasing timestamps for each tracking key. Found timestamp in the "
          "interval " +
          intervalText(interval) + " after seeing timestamp in the interval " +
          intervalText(history.back().interval) + " for tracking key '" + user + "'.");
    }

    // The window's intervals, [first, last], in 128 bits so that no setting
    // overflows.
    const __int128 last = static_cast<__int128>(interval) - _time_lag;
    // With interval 10, lag 2 and history_len 3 the window is 6 to 8: a record of interval 6 goes
    // to out[0] and one of interval 8 to out[2]. With history_len 0, first is last + 1 and no
    // record is added.
    const __int128 first = last - static_cast<__int128>(_history_len) + 1;
    // Counts the records from first onwards, including those newer than last. They are too recent
    // for this row, but later rows may reach them, so pruning must keep them.
    size_t examined = 0;
    for (auto record = history.rbegin(); record != history.rend() && record->interval >= first;
         ++record, examined++) {
      if (record->interval <= last) {
        out[static_cast<size_t>(record->interval - first)] += record->value;
      }
    }

    // Recording follows the reading, so a row meets its own value only through
    // include_current_row. Earlier rows of the same interval do count when the lag is 0.
    if (_should_update_history) {
      // Later rows of this user cannot have an earlier interval, so their windows never start
      // before this one. The cut uses this transformation's own history_len and lag, which limits
      // what others sharing the tracker key can still find.
      history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(examined));
      const float value = values->value(row);
      // Rows of one interval are merged into one record, so a history grows with the distinct
      // intervals and not with the rows.
      if (!history.empty() && history.back().interval == interval) {
        history.back().value += value;
      } else {
        history.push_back({value, interval});
      }
    }

    if (!out.empty()) {
      dataset::normalizeHistory(out);
    }
  }

  columns.setColumn(_output_column, ArrayColumn<float>::make(std::move(rows)));
  return columns;
}

// Adds the output rows, a possible new tracker, and for each user a new entry and the blocks its
// records may need. Merged and pruned records are not deducted, which keeps the sum an upper
// bound. Lookups use find, so measuring inserts nothing.
uint64_t NumericalTemporal::applyBytes(const ColumnMap& columns, const State& state) const {
  using Tracker = State::CountHistoryTrackers::mapped_type;
  const uint64_t rows = columns.numRows();
  // Each output row is assigned exactly history_len floats.
  uint64_t bytes = util::arrayBytes({rows, _history_len}, sizeof(float), "history_len") +
                   rows * sizeof(std::vector<float>) + columns.newColumnBytes(_output_column);

  // A hash node holds the next pointer, the entry and its cached hash.
  constexpr uint64_t kNodeBytes = sizeof(void*) + sizeof(size_t);
  const auto& trackers = state.countHistoryTrackers();
  const auto tracker_entry = trackers.find(_tracker_key);
  if (tracker_entry == trackers.end()) {
    bytes += kNodeBytes + sizeof(State::CountHistoryTrackers::value_type) +
             string_bytes::copied(_tracker_key.size()) + 2 * sizeof(void*) * (trackers.size() + 8);
  }
  const Tracker* tracker = tracker_entry == trackers.end() ? nullptr : &tracker_entry->second;

  // The rows of each key, to see what its history grows by.
  auto users = columns.getValueColumn<std::string>(_user_column);
  // The keys are views and not copies, so they rely on the column's strings outliving this map.
  std::unordered_map<std::string_view, uint64_t> rows_per_user;
  for (size_t row = 0; row < rows; row++) {
    rows_per_user[users->value(row)]++;
  }

  using Records = Tracker::mapped_type;
  // The standard library's deque starts with a map of 8 block pointers and
  // one block, and holds its records in blocks of 512 bytes; its map grows
  // to at most twice the blocks it must point to, and a little more.
  constexpr uint64_t kBlockBytes = std::max<uint64_t>(512, sizeof(Records::value_type));
  // For a record of 16 bytes this is 32 per block.
  constexpr uint64_t kRecordsPerBlock = kBlockBytes / sizeof(Records::value_type);
  uint64_t new_users = 0;
  for (const auto& [user, user_rows] : rows_per_user) {
    const Records* records = nullptr;
    if (tracker) {
      const auto found = tracker->find(std::string(user));
      records = found == tracker->end() ? nullptr : &found->second;
    }
    if (!records) {
      new_users++;
      bytes += kNodeBytes + sizeof(Tracker::value_type) + string_bytes::copied(user.size()) +
               8 * sizeof(void*) + kBlockBytes;
    }
    if (_should_update_history) {
      // With 32 records per block, 10 records held and 70 new rows, this adds 70 / 32 + 1 = 3
      // blocks and, for held = 80, 4 * (2 + 2) + 2 = 18 block pointers.
      const uint64_t held = (records ? records->size() : 0) + user_rows;
      bytes += (user_rows / kRecordsPerBlock + 1) * kBlockBytes +
               sizeof(void*) * (4 * (held / kRecordsPerBlock + 2) + 2);
    }
  }
  // The bucket array can only grow when keys are added; the allowance is two pointers for each
  // key, old and new, plus a fixed surplus.
  if (new_users > 0) {
    const uint64_t keys = (tracker ? tracker->size() : 0) + new_users;
    bytes += 2 * sizeof(void*) * (keys + 8);
  }
  return bytes;
}

// These keys are the ones the archive constructor reads; note that the time lag is stored as
// "interval_lag".
ar::ArchivePtr NumericalTemporal::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("numerical_temporal"));
  map->set("user_column", ar::str(_user_column));
  map->set("value_column", ar::str(_value_column));
  map->set("timestamp_column", ar::str(_timestamp_column));
  map->set("output_column", ar::str(_output_column));
  map->set("tracker_key", ar::str(_tracker_key));
  map->set("history_len", ar::u64(_history_len));
  map->set("interval_len", ar::int64(_interval_len));
  map->set("should_update_history", ar::boolean(_should_update_history));
  map->set("include_current_row", ar::boolean(_include_current_row));
  map->set("interval_lag", ar::int64(_time_lag));
  return map;
}

void NumericalTemporal::validateWindow() const {
  // Without the row's own value an empty window is well defined (empty rows);
  // with it, the value would be added one place before the window.
  if (_include_current_row && _time_lag == 0) {
    util::validateGreaterThanZero(_history_len, "history_len");
  }
  // Apply divides every timestamp by this length, so 0 must never get through.
  util::validatePositive(static_cast<double>(_interval_len), "interval_len");
}

// For interval_len 10, interval 3 reads "[30, 40)". The sum is done in 128 bits because the end of
// an interval can lie past the int64 range.
std::string NumericalTemporal::intervalText(int64_t interval) const {
  const auto start = static_cast<__int128>(interval) * _interval_len;
  return "[" + std::to_string(static_cast<int64_t>(start)) + ", " +
         std::to_string(static_cast<int64_t>(start + _interval_len)) + ")";
}

}  // namespace kestrin::data
