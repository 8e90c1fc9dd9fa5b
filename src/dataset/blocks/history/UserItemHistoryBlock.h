#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dataset/blocks/Block.h"
#include "dataset/blocks/history/ItemHistoryCollection.h"
#include "dataset/vectors/PreprocessedVectors.h"

namespace kestrin::dataset {

// A row described by its user's most recent earlier items: up to
// track_last_n records at least time_lag seconds older than the row, newest
// first, as hashed item features below dim or, with item metadata, as the
// items' precomputed vectors. The row's own items join the history before
// encoding when include_current_row is set and stay after it when
// should_update_history is; with updates, records older than the last one
// examined are dropped.
//
// Each row's history work runs in the process-wide critical section
// user_item_history_block, which takes item_history_collection inside it,
// never the reverse; which rows of one parallel batch see each other follows
// the order their threads enter it.
class UserItemHistoryBlock final : public Block {
 public:
  // Refuses a null collection and a dim of 0 without metadata, as reading
  // one does.
  UserItemHistoryBlock(ColumnIdentifier user_col, ColumnIdentifier item_col,
                       ColumnIdentifier timestamp_col, ItemHistoryCollectionPtr item_history,
                       uint32_t track_last_n, uint32_t dim, bool should_update_history,
                       bool include_current_row, std::optional<char> item_delimiter,
                       int64_t time_lag, PreprocessedVectorsPtr item_metadata = nullptr);

  uint32_t featureDim() const final { return _item_metadata ? _item_metadata->dim() : _dim; }

  bool isDense() const final { return false; }

  Explanation explainFeature(uint32_t index_within_block, const ColumnarInputSample& row) final;

  void writeSegment(const ColumnarInputSample& row, SegmentedFeatureVector& vector) final;

  std::vector<ColumnIdentifier*> columnIdentifiers() final {
    return {&_user_col, &_item_col, &_timestamp_col};
  }

  const ItemHistoryCollectionPtr& itemHistory() const { return _item_history; }
  const PreprocessedVectorsPtr& itemMetadata() const { return _item_metadata; }

 private:
  friend class cereal::access;

  UserItemHistoryBlock() = default;

  // The three columns, track_last_n, dim, the metadata and the collection as
  // tracked shared pointers, the two flags, the delimiter and time_lag;
  // reading refuses what the constructor refuses.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  void validate() const;

  std::vector<std::string> splitItems(const std::string& cell) const;

  void appendItems(ItemHistory& history, const std::vector<std::string>& items,
                   int64_t timestamp) const;

  // Encodes the newest records no newer than the cut-off, and trims the
  // queue when updating.
  void encodeRecentItems(ItemHistory& history, int64_t cutoff,
                         SegmentedFeatureVector& vector) const;

  // The steps of one row inside the block's critical section.
  void updateAndEncode(const std::string& user, const std::vector<std::string>& items,
                       int64_t timestamp, SegmentedFeatureVector& vector) const;

  uint32_t itemIndex(const std::string& item) const;

  ColumnIdentifier _user_col;
  ColumnIdentifier _item_col;
  ColumnIdentifier _timestamp_col;
  uint32_t _track_last_n = 0;
  uint32_t _dim = 0;
  PreprocessedVectorsPtr _item_metadata;
  ItemHistoryCollectionPtr _item_history;
  bool _should_update_history = false;
  bool _include_current_row = false;
  std::optional<char> _item_delimiter;
  int64_t _time_lag = 0;
};

}  // namespace kestrin::dataset
