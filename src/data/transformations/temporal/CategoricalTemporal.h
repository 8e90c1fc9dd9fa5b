#pragma once

#include <cstdint>
#include <string>

#include "data/transformations/Transformation.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::data {

// Gives each row up to track_last_n items that earlier rows of its tracking
// key brought, newest first (after the row's own items, last first, when
// include_current_row is set and time_lag is 0). A history record counts only
// once it is at least time_lag old. The history lives in the State under
// tracker_key and is shared by every transformation naming that key; only one
// with should_update_history records rows, pruning what no later row can
// reach. Rows run serially in order and must come in time order per key.
class CategoricalTemporal final : public Transformation {
 public:
  CategoricalTemporal(std::string user_column, std::string item_column,
                      std::string timestamp_column, std::string output_column,
                      std::string tracker_key, uint64_t track_last_n, bool should_update_history,
                      bool include_current_row, int64_t time_lag);

  explicit CategoricalTemporal(const ar::Archive& archive);

  // A row older than its key's newest record fails the call; the rows before
  // it stay recorded.
  ColumnMap apply(ColumnMap columns, State& state) const final;

  // Applies itself with the State (recording the row when it updates) and
  // explains every item as "User interaction with item: <id>".
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;

  ar::ArchivePtr toArchive() const final;

  // The binary body below would hide it.
  using Transformation::serialize;

  template <class BinaryArchive>
  void serialize(BinaryArchive& archive) {
    archive(_user_column, _item_column, _timestamp_column, _output_column, _tracker_key,
            _track_last_n, _should_update_history, _include_current_row, _time_lag);
  }

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  CategoricalTemporal() = default;

  std::string _user_column;
  std::string _item_column;
  std::string _timestamp_column;
  std::string _output_column;
  std::string _tracker_key;
  uint64_t _track_last_n = 0;
  bool _should_update_history = false;
  bool _include_current_row = false;
  int64_t _time_lag = 0;
};

}  // namespace kestrin::data
