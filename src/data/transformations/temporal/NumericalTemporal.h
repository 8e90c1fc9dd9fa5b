#pragma once

#include <cstdint>
#include <string>

#include "data/transformations/Transformation.h"

namespace kestrin::data {

// Gives each row the sums of a value over its tracking key's last
// history_len intervals of interval_len, ending time_lag intervals before the
// row's own, oldest first, centred on their mean and scaled to unit length.
// The sums live in the State under tracker_key, shared by every
// transformation naming it; one with should_update_history adds each row's
// value to its interval. Rows run serially in order and must come in interval
// order per key.
class NumericalTemporal final : public Transformation {
 public:
  // Fails with std::invalid_argument for a negative time_lag, a non-zero one
  // with include_current_row, a history_len of 0, or an interval_len not
  // above 0.
  NumericalTemporal(std::string user_column, std::string value_column, std::string timestamp_column,
                    std::string output_column, std::string tracker_key, uint64_t history_len,
                    int64_t interval_len, bool should_update_history, bool include_current_row,
                    int64_t time_lag);

  // Refuses the history_len and interval_len the constructor refuses; takes
  // the time lag ("interval_lag") as stored.
  explicit NumericalTemporal(const ar::Archive& archive);

  // A row of an earlier interval than its key's newest record fails the
  // call; the rows before it stay recorded. Every output row holds
  // history_len floats, so rows that together would take more than
  // util::kMaxArrayBytes fail with std::invalid_argument, and more than the
  // machine can give with exceptions::OutOfMemory, naming history_len, the
  // State unchanged.
  ColumnMap apply(ColumnMap columns, State& state) const final;

  // What apply allocates for these columns in this State: the output rows
  // and what the key histories grow by, the memory check's count (an upper
  // bound). Refuses output rows past 2^40 bytes naming "history_len".
  uint64_t applyBytes(const ColumnMap& columns, const State& state) const;

  ar::ArchivePtr toArchive() const final;

 private:
  struct Unchecked {};

  NumericalTemporal(Unchecked, std::string user_column, std::string value_column,
                    std::string timestamp_column, std::string output_column,
                    std::string tracker_key, uint64_t history_len, int64_t interval_len,
                    bool should_update_history, bool include_current_row, int64_t time_lag);

  void validateWindow() const;

  std::string intervalText(int64_t interval) const;

  std::string _user_column;
  std::string _value_column;
  std::string _timestamp_column;
  std::string _output_column;
  std::string _tracker_key;
  uint64_t _history_len;
  int64_t _interval_len;
  bool _should_update_history;
  bool _include_current_row;
  int64_t _time_lag;
};

}  // namespace kestrin::data
