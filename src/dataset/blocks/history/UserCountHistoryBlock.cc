/*
 * Turns a row's key, count and date into dense features read from a tracker that other blocks may
 * share. onBatchStart rolls the tracker to the batch's first date before rows are read. Both
 * writeSegment and explainFeature then go through rowHistory, which adds the row's count before or
 * after reading the window sums, or takes it out again, as the two flags and the caller ask. The
 * archive code stores the tracker with the block and refuses to load without one.
 */
#include "archive/BinaryArchives.h"

#include "dataset/blocks/history/UserCountHistoryBlock.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/memory.hpp>

#include <cmath>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "dataset/blocks/history/DateSeconds.h"
#include "dataset/blocks/history/HistoryNormalization.h"
#include "utils/parsing/NumberParsing.h"
#include "utils/parsing/Validation.h"

namespace kestrin::dataset {
namespace {

constexpr const char* kNoTracker = "Invalid parameter: tracker must not be null.";

// The UTC date of a timestamp as year-MM-DD, the year unpadded.
std::string utcDate(int64_t timestamp) {
  // tm_year counts from 1900 and tm_mon from 0, so 124, 2 and day 5 print as 2024-03-05.
  const auto seconds = static_cast<std::time_t>(timestamp);
  std::tm date{};
  gmtime_r(&seconds, &date);
  auto twoDigits = [](int value) { return (value < 10 ? "0" : "") + std::to_string(value); };
  return std::to_string(date.tm_year + 1900) + "-" + twoDigits(date.tm_mon + 1) + "-" +
         twoDigits(date.tm_mday);
}

}  // namespace

UserCountHistoryBlock::UserCountHistoryBlock(ColumnIdentifier key_column,
                                             ColumnIdentifier count_column,
                                             ColumnIdentifier timestamp_column,
                                             QuantityHistoryTrackerPtr tracker,
                                             bool should_update_history, bool include_current_row)
    : _key_column(std::move(key_column)),
      _count_column(std::move(count_column)),
      _timestamp_column(std::move(timestamp_column)),
      _tracker(util::requireNonNull(std::move(tracker), kNoTracker)),
      _should_update_history(should_update_history),
      _include_current_row(include_current_row) {}

// Rolling here keeps rollWindow out of the per-row code, where increments from other rows could
// run at the same time. Only row 0 is consulted, so its date stands for the whole batch.
void UserCountHistoryBlock::onBatchStart(ColumnarInputBatch& batch) {
  _tracker->rollWindow(dateSeconds(batch.at(0).column(_timestamp_column)));
}

// The flags give four paths: include and keep adds the value once, before the read; include
// without keep adds it, reads, then adds its negative; keep alone adds it after the read, so the
// row doesn't see itself; neither leaves the tracker untouched.
std::vector<float> UserCountHistoryBlock::rowHistory(const ColumnarInputSample& row,
                                                     bool keep) const {
  const std::string key = row.column(_key_column);
  const int64_t timestamp = dateSeconds(row.column(_timestamp_column));
  float value = 0;
  if (_include_current_row || _should_update_history) {
    value = util::readFloatPrefix(row.column(_count_column)).value_or(0);
    // An infinity or NaN would stay in the counters, and adding its negative could not cancel it,
    // since infinity minus infinity is NaN. Such a count, like an unreadable one, is taken as 0.
    if (!std::isfinite(value)) {
      value = 0;
    }
  }
  if (_include_current_row) {
    _tracker->increment(key, timestamp, value);
  }
  std::vector<float> sums = _tracker->history(key, timestamp);
  // A single window is left as its raw sum.
  if (sums.size() >= 2) {
    normalizeHistory(sums);
  }
  if (_include_current_row && !keep) {
    _tracker->increment(key, timestamp, -value);
  } else if (!_include_current_row && keep) {
    _tracker->increment(key, timestamp, value);
  }
  return sums;
}

void UserCountHistoryBlock::writeSegment(const ColumnarInputSample& row,
                                         SegmentedFeatureVector& vector) {
  for (float feature : rowHistory(row, _should_update_history)) {
    vector.addDenseFeatureToSegment(feature);
  }
}

Explanation UserCountHistoryBlock::explainFeature(uint32_t index_within_block,
                                                  const ColumnarInputSample& row) {
  // Passing false for keep means an explanation never records the row a second time, even when the
  // block updates history.
  const std::vector<float> sums = rowHistory(row, false);
  if (index_within_block >= sums.size()) {
    throw std::out_of_range("Feature " + std::to_string(index_within_block) +
                            " is beyond the count history's " + std::to_string(sums.size()) +
                            " windows.");
  }
  const float sum = sums[index_within_block];
  const char* word =
      sum > 0 ? "higher than usual" : (sum < 0 ? "lower than usual" : "same as usual");
  // The signed 64-bit width carries the multiplication below: with daily windows of 86400 seconds,
  // index 2 starts 172800 seconds after the first window.
  const int64_t window = _tracker->granularitySeconds();
  const int64_t start = _tracker->firstWindow(dateSeconds(row.column(_timestamp_column))) +
                        window * index_within_block;
  return {_count_column,
          "between " + utcDate(start) + " and " + utcDate(start + window) + " value is " + word};
}

template <class Archive>
void UserCountHistoryBlock::save(Archive& archive) const {
  archive(cereal::base_class<Block>(this), _key_column, _count_column, _timestamp_column, _tracker,
          _should_update_history, _include_current_row);
}

template <class Archive>
void UserCountHistoryBlock::load(Archive& archive) {
  // Read into a local first, so the member is only ever assigned a pointer that passed the check.
  QuantityHistoryTrackerPtr tracker;
  archive(cereal::base_class<Block>(this), _key_column, _count_column, _timestamp_column, tracker,
          _should_update_history, _include_current_row);
  _tracker = util::requireNonNull(std::move(tracker),
                                  "Corrupt archive: a count history block has no tracker.");
}

}  // namespace kestrin::dataset

// This name is written to archives when the block is saved through a base pointer, so changing it
// makes existing archives unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::UserCountHistoryBlock,
                               "kestrin::dataset::UserCountHistoryBlock")
