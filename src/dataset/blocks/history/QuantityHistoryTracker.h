#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataset/blocks/history/CountMinSketch.h"

namespace kestrin::dataset {

enum class TrackingGranularity : uint32_t { Daily = 0, Weekly = 1, Biweekly = 2, Monthly = 3 };

// The length of one period; a month is 30 days. Fails with
// std::invalid_argument for a value outside the four.
uint32_t secondsPerPeriod(TrackingGranularity granularity);

// Running sums of a quantity per tracking key and time window, in fixed
// memory: two count-min sketches, `current` (every increment) and
// `previous` (the one before the last roll-over), so a sum stays readable
// until the second roll-over after it was added. Windows are aligned to
// multiples of the granularity from 1970-01-01, the remainder of a negative
// timestamp taken toward zero.
//
// rollWindow runs alone, between batches; increment and history may run
// from many rows at once.
class QuantityHistoryTracker {
 public:
  // Refuses a granularity outside the four and sketch sizes of 0.
  QuantityHistoryTracker(uint32_t lookahead, uint32_t history_length,
                         TrackingGranularity granularity, uint32_t sketch_rows,
                         uint64_t sketch_range);

  void increment(const std::string& key, int64_t timestamp, float value);

  // The sums of history_length windows, oldest first; the last lies
  // `lookahead` windows before the timestamp's own.
  std::vector<float> history(const std::string& key, int64_t timestamp) const;

  // What history() allocates for a key of that length: the memory check's
  // count, which construction and loading refuse for the shortest key
  // naming "history_length".
  static uint64_t historyBytes(uint32_t history_length, size_t key_length);

  // Moves the window start back to an earlier timestamp, or rolls over once
  // history_length + lookahead windows have passed since it.
  void rollWindow(int64_t timestamp);

  // The start of the first window of a history at `timestamp`.
  int64_t firstWindow(int64_t timestamp) const;

  uint32_t granularitySeconds() const { return _granularity_seconds; }
  uint32_t lookahead() const { return _lookahead; }
  uint32_t historyLength() const { return _history_length; }
  int64_t windowStart() const { return _window_start; }

 private:
  friend class cereal::access;

  QuantityHistoryTracker() = default;

  // The fields in order, each sketch as rows, range, counters and seeds;
  // reading refuses a granularity outside the four, window seconds that do
  // not match it and sketches whose arrays do not match their sizes.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  int64_t windowOf(int64_t timestamp) const { return timestamp - timestamp % _granularity_seconds; }

  // history_length + lookahead without wrapping.
  uint64_t windowSpan() const { return uint64_t{_history_length} + _lookahead; }

  // The key, "_" and the window's start, in one allocation.
  static std::string entryKey(const std::string& key, int64_t window);

  TrackingGranularity _granularity = TrackingGranularity::Daily;
  uint32_t _granularity_seconds = 0;
  uint32_t _lookahead = 0;
  uint32_t _history_length = 0;
  int64_t _window_start = 0;
  CountMinSketch _current;
  CountMinSketch _previous;
};

using QuantityHistoryTrackerPtr = std::shared_ptr<QuantityHistoryTracker>;

}  // namespace kestrin::dataset
