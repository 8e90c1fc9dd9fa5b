#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

namespace kestrin::data {

// The per-key histories of the temporal transformations, held by the State
// under their tracker keys. Each queue runs from the oldest record at the
// front to the newest at the back.

struct ItemHistoryRecord {
  uint32_t item;
  int64_t timestamp;

  bool operator==(const ItemHistoryRecord&) const = default;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(item, timestamp);
  }
};

// One record per time interval: the summed values of the rows that fell into
// it, and the interval's number.
struct CountHistoryRecord {
  float value;
  int64_t interval;

  bool operator==(const CountHistoryRecord&) const = default;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(value, interval);
  }
};

using ItemHistoryTracker = std::unordered_map<std::string, std::deque<ItemHistoryRecord>>;
using CountHistoryTracker = std::unordered_map<std::string, std::deque<CountHistoryRecord>>;

}  // namespace kestrin::data
