/*
 * Keeps a queue of item records for each user and saves or restores the whole map. Only the map
 * lookup is locked here, so changes to a returned queue need the callers' own locking.
 */
#include "archive/BinaryArchives.h"

#include "dataset/blocks/history/ItemHistoryCollection.h"

#include <cereal/types/string.hpp>

#include <utility>

namespace kestrin::dataset {

ItemHistory& ItemHistoryCollection::getHistory(const std::string& user) {
  // The lookup may insert and rehash, so it must be serialised; the pointer carries the result
  // out, since OpenMP forbids returning from inside a critical section.
  ItemHistory* history;
  // Element references survive rehashing, so the queue is used outside.
#pragma omp critical(item_history_collection)
  history = &_histories[user];
  return *history;
}

template <class Archive>
void ItemHistoryCollection::save(Archive& archive) const {
  // Users follow in the map's unspecified order, so equal collections may be saved as different
  // bytes.
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(_histories.size())));
  for (const auto& [user, records] : _histories) {
    archive(user, cereal::make_size_tag(static_cast<cereal::size_type>(records.size())));
    for (const ItemRecord& record : records) {
      archive(record);
    }
  }
}

template <class Archive>
void ItemHistoryCollection::load(Archive& archive) {
  // A string's length and a record count; a record's item length and time.
  constexpr uint64_t kMinUserBytes = 8 + 8;
  constexpr uint64_t kMinRecordBytes = 8 + 8;
  std::unordered_map<std::string, ItemHistory> histories;
  const uint64_t users = ar::loadCount(archive, kMinUserBytes);
  for (uint64_t i = 0; i < users; i++) {
    std::string user;
    archive(user);
    ItemHistory records(ar::loadCount(archive, kMinRecordBytes));
    for (ItemRecord& record : records) {
      archive(record);
    }
    // If a user occurs twice in the archive, the first entry is kept.
    histories.emplace(std::move(user), std::move(records));
  }
  // Swapped in only after everything was read, so a failed read keeps the former histories.
  _histories = std::move(histories);
}

KESTRIN_AR_INSTANTIATE_SAVE_LOAD(ItemHistoryCollection)

}  // namespace kestrin::dataset
