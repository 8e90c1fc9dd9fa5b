#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dataset/blocks/Block.h"
#include "dataset/blocks/history/QuantityHistoryTracker.h"

namespace kestrin::dataset {

// A quantity tracked per key over time, as dense features: the key's sums
// over the tracker's history windows, centred and scaled to unit length
// (one window is left raw). The row's quantity is counted before reading
// when include_current_row is set and kept afterwards when
// should_update_history is; the tracker is shared with other blocks.
class UserCountHistoryBlock final : public Block {
 public:
  // Refuses a null tracker.
  UserCountHistoryBlock(ColumnIdentifier key_column, ColumnIdentifier count_column,
                        ColumnIdentifier timestamp_column, QuantityHistoryTrackerPtr tracker,
                        bool should_update_history, bool include_current_row);

  uint32_t featureDim() const final { return _tracker->historyLength(); }

  bool isDense() const final { return true; }

  // Rolls the tracker to the date of the batch's first row.
  void onBatchStart(ColumnarInputBatch& batch) final;

  // Names the feature's window and whether its sum is above or below the
  // key's usual; leaves the tracker as it was.
  Explanation explainFeature(uint32_t index_within_block, const ColumnarInputSample& row) final;

  void writeSegment(const ColumnarInputSample& row, SegmentedFeatureVector& vector) final;

  std::vector<ColumnIdentifier*> columnIdentifiers() final {
    return {&_key_column, &_count_column, &_timestamp_column};
  }

  const QuantityHistoryTrackerPtr& tracker() const { return _tracker; }

 private:
  friend class cereal::access;

  UserCountHistoryBlock() = default;

  // The three columns, the tracker as a tracked shared pointer, then the two
  // flags; reading refuses a null tracker.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  // The row's normalised history; the row's quantity stays in the tracker
  // only when `keep` is set.
  std::vector<float> rowHistory(const ColumnarInputSample& row, bool keep) const;

  ColumnIdentifier _key_column;
  ColumnIdentifier _count_column;
  ColumnIdentifier _timestamp_column;
  QuantityHistoryTrackerPtr _tracker;
  bool _should_update_history = false;
  bool _include_current_row = false;
};

}  // namespace kestrin::dataset
