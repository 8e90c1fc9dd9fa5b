/*
 * Encodes a user's recent items as features while keeping that user's record queue up to date.
 * writeSegment parses the row, then enters a critical section where updateAndEncode fetches the
 * queue, adds the row's items before or after encoding as the flags say, and leaves the
 * newest-first walk to encodeRecentItems. The queues live in a shared collection, so their order
 * reflects the order in which rows enter that section. explainFeature searches the same queue for
 * an item that hashes to the feature asked about.
 */
#include "archive/BinaryArchives.h"

#include "dataset/blocks/history/UserItemHistoryBlock.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>

#include <exception>
#include <utility>

#include "dataset/CsvParser.h"
#include "dataset/TokenHashing.h"
#include "dataset/blocks/history/DateSeconds.h"
#include "hashing/MurmurHash.h"
#include "utils/parsing/Validation.h"

namespace kestrin::dataset {

UserItemHistoryBlock::UserItemHistoryBlock(ColumnIdentifier user_col, ColumnIdentifier item_col,
                                           ColumnIdentifier timestamp_col,
                                           ItemHistoryCollectionPtr item_history,
                                           uint32_t track_last_n, uint32_t dim,
                                           bool should_update_history, bool include_current_row,
                                           std::optional<char> item_delimiter, int64_t time_lag,
                                           PreprocessedVectorsPtr item_metadata)
    : _user_col(std::move(user_col)),
      _item_col(std::move(item_col)),
      _timestamp_col(std::move(timestamp_col)),
      _track_last_n(track_last_n),
      _dim(dim),
      _item_metadata(std::move(item_metadata)),
      _item_history(std::move(item_history)),
      _should_update_history(should_update_history),
      _include_current_row(include_current_row),
      _item_delimiter(item_delimiter),
      _time_lag(time_lag) {
  validate();
}

// Shared by the constructor and load, so a block read from an archive meets the same conditions as
// a newly built one. A dim of 0 would make itemIndex take a remainder by zero.
void UserItemHistoryBlock::validate() const {
  util::requireNonNull(_item_history, "Invalid parameter: item_history must not be null.");
  // Items are hashed modulo dim unless they bring their own vectors.
  if (!_item_metadata) {
    util::validateGreaterThanZero(_dim, "dim");
  }
}

// An empty cell gives no items, so the row adds nothing to the history but is still encoded from
// it. Without a delimiter the whole cell is one item.
std::vector<std::string> UserItemHistoryBlock::splitItems(const std::string& cell) const {
  if (cell.empty()) {
    return {};
  }
  if (_item_delimiter) {
    return parseCsvLine(cell, *_item_delimiter);
  }
  return {cell};
}

// The result lies in 0 to dim - 1, and different items may share an index. Changing the seed or
// the hash would move every item to another feature.
uint32_t UserItemHistoryBlock::itemIndex(const std::string& item) const {
  return hashing::MurmurHash(item.data(), static_cast<uint32_t>(item.size()), kTokenHashSeed) %
         _dim;
}

// Items go in cell order, so the last one in the cell counts as the newest and is encoded first.
void UserItemHistoryBlock::appendItems(ItemHistory& history, const std::vector<std::string>& items,
                                       int64_t timestamp) const {
  for (const std::string& item : items) {
    history.push_back({item, timestamp});
  }
}

// Walks back from the newest record, counting all examined records in reached and the encoded ones
// in used. With timestamps 10, 20, 30, 40, a cut-off of 30 and track_last_n 1, it passes over 40,
// encodes 30 and stops with reached at 2.
void UserItemHistoryBlock::encodeRecentItems(ItemHistory& history, int64_t cutoff,
                                             SegmentedFeatureVector& vector) const {
  size_t reached = 0;
  uint32_t used = 0;
  for (auto record = history.rbegin(); record != history.rend();) {
    reached++;
    if (record->timestamp <= cutoff) {
      used++;
      if (_item_metadata) {
        _item_metadata->addVectorToSegment(record->item, vector);
      } else {
        vector.addSparseFeatureToSegment(itemIndex(record->item), 1.0);
      }
    }
    ++record;
    if (used >= _track_last_n) {
      break;
    }
  }
  // Keeps the examined tail, including records still too new for this row, because later rows may
  // need them. In the example above 10 and 20 are dropped. If the walk reached the front, nothing
  // is erased.
  if (_should_update_history) {
    history.erase(history.begin(), history.end() - static_cast<ptrdiff_t>(reached));
  }
}

void UserItemHistoryBlock::updateAndEncode(const std::string& user,
                                           const std::vector<std::string>& items, int64_t timestamp,
                                           SegmentedFeatureVector& vector) const {
  ItemHistory& history = _item_history->getHistory(user);
  if (_include_current_row) {
    appendItems(history, items, timestamp);
  }
  // Undoing relies on the row's items still being the last items.size() records. That holds
  // because encodeRecentItems does not trim when updates are off, and the critical section keeps
  // other rows from appending in between.
  const bool undo = _include_current_row && !_should_update_history;
  auto removeRowItems = [&] {
    history.erase(history.end() - static_cast<ptrdiff_t>(items.size()), history.end());
  };
  try {
    // With a time_lag of 0 the cut-off is the row's own timestamp, so items just appended qualify;
    // a lag of 3600 leaves them out of this row's features.
    encodeRecentItems(history, timestamp - _time_lag, vector);
  } catch (...) {
    // A row the segment refuses leaves no items of its own behind.
    if (undo) {
      removeRowItems();
    }
    throw;
  }
  if (undo) {
    removeRowItems();
  }
  // Appending after encoding keeps the row's own items out of its features while later rows can
  // see them.
  if (_should_update_history && !_include_current_row) {
    appendItems(history, items, timestamp);
  }
}

void UserItemHistoryBlock::writeSegment(const ColumnarInputSample& row,
                                        SegmentedFeatureVector& vector) {
  // Columns are read and split before the critical section, which keeps it short and lets a
  // parsing error propagate directly.
  const std::string user = row.column(_user_col);
  const std::vector<std::string> items = splitItems(row.column(_item_col));
  const int64_t timestamp = dateSeconds(row.column(_timestamp_col));
  // No exception may leave a critical section: the segment's refusal is
  // carried out of it and raised there.
  std::exception_ptr failure;
#pragma omp critical(user_item_history_block)
  {
    try {
      updateAndEncode(user, items, timestamp, vector);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

Explanation UserItemHistoryBlock::explainFeature(uint32_t index_within_block,
                                                 const ColumnarInputSample& row) {
  if (_item_metadata) {
    return {_item_col, "Metadata of previously seen item."};
  }
  const ItemHistory& history = _item_history->getHistory(row.column(_user_col));
  const std::string last_n = std::to_string(_track_last_n);
  // Searches newest first, so when several items hash to the same index the most recent one is
  // named.
  for (auto record = history.rbegin(); record != history.rend(); ++record) {
    if (itemIndex(record->item) == index_within_block) {
      return {_item_col, "'" + record->item + "' is one of last " + last_n + " values"};
    }
  }
  return {_item_col, "One of last " + last_n + " values"};
}

template <class Archive>
void UserItemHistoryBlock::save(Archive& archive) const {
  archive(cereal::base_class<Block>(this), _user_col, _item_col, _timestamp_col, _track_last_n,
          _dim, _item_metadata, _item_history, _should_update_history, _include_current_row,
          _item_delimiter, _time_lag);
}

template <class Archive>
void UserItemHistoryBlock::load(Archive& archive) {
  archive(cereal::base_class<Block>(this), _user_col, _item_col, _timestamp_col, _track_last_n,
          _dim, _item_metadata, _item_history, _should_update_history, _include_current_row,
          _item_delimiter, _time_lag);
  validate();
}

}  // namespace kestrin::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::UserItemHistoryBlock,
                               "kestrin::dataset::UserItemHistoryBlock")
