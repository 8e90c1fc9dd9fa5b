#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::dataset {

struct ItemRecord {
  std::string item;
  // Seconds since 1970-01-01 of the row that brought the item.
  int64_t timestamp = 0;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(item, timestamp);
  }
};

using ItemHistory = std::deque<ItemRecord>;

// The items each user had, oldest first, shared by the item-history blocks
// over one column and saved with them.
class ItemHistoryCollection {
 public:
  // The user's records, an empty queue created for an unseen user, looked up
  // in the process-wide critical section item_history_collection. The queue
  // itself is changed only inside the blocks' own section.
  ItemHistory& getHistory(const std::string& user);

  const std::unordered_map<std::string, ItemHistory>& histories() const { return _histories; }

 private:
  friend class cereal::access;

  // The users with their records, oldest first; reading checks every count
  // against the bytes left.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  std::unordered_map<std::string, ItemHistory> _histories;
};

using ItemHistoryCollectionPtr = std::shared_ptr<ItemHistoryCollection>;

}  // namespace kestrin::dataset
