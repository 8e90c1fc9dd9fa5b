/*
 * Holds the shared objects and history queues that transformations use, and converts them to and
 * from two stored forms. The tree form goes through toArchive and the archive constructor, which
 * address the parts by name and split history queues into parallel lists. The binary form goes
 * through serialize, where order alone tells the parts apart, so its saving and loading branches
 * must change together. Loading picks the layout from the first word read and rebuilds the
 * histories with loadTrackers. The pointer accessors throw on a missing part instead of handing
 * out null.
 */
#include "archive/BinaryArchives.h"

#include "data/state/State.h"

#include <cereal/types/deque.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/unordered_map.hpp>

#include <limits>
#include <stdexcept>
#include <vector>

#include "archive/ArchiveTree.h"
#include "archive/SharedPointerLoad.h"
#include "data/state/GraphInfo.h"
#include "data/state/MachMemory.h"
#include "dataset/ThreadSafeVocabulary.h"
#include "dataset/mach/MachIndex.h"

namespace kestrin::data {

namespace {

// Stands where a body without the MACH memory and the count histories holds
// the MACH index's pointer id. cereal numbers pointers upwards from 1 within
// one archive, so no body ever reaches this id.
constexpr uint32_t kFullBodyMarker = std::numeric_limits<uint32_t>::max();

// A map entry is at least its key's length and its value's count; a record
// is stored as its 4-byte value and 8-byte time.
constexpr uint64_t kMinEntryBytes = 2 * sizeof(uint64_t);
constexpr uint64_t kRecordBytes = sizeof(uint32_t) + sizeof(int64_t);

// How each kind of history record is laid out in its tracker's archive tree.
template <class Record>
struct RecordFields;

// The key is used for both writing and reading, so changing it makes trees already stored
// unreadable.
template <>
struct RecordFields<ItemHistoryRecord> {
  using Value = uint32_t;
  static constexpr const char* kValuesKey = "items";
  static Value value(const ItemHistoryRecord& record) { return record.item; }
  static int64_t time(const ItemHistoryRecord& record) { return record.timestamp; }
  static ItemHistoryRecord make(Value item, int64_t timestamp) { return {item, timestamp}; }
};

// The interval takes the place of the timestamp and is stored under the same "timestamps" key,
// which lets both record kinds share the conversion code below.
template <>
struct RecordFields<CountHistoryRecord> {
  using Value = float;
  static constexpr const char* kValuesKey = "values";
  static Value value(const CountHistoryRecord& record) { return record.value; }
  static int64_t time(const CountHistoryRecord& record) { return record.interval; }
  static CountHistoryRecord make(Value value, int64_t interval) { return {value, interval}; }
};

// Splits each queue, front to back, into two lists that pair up by index. Item records (5, 100)
// and (7, 200) under key "u" become items["u"] = [5, 7] and timestamps["u"] = [100, 200].
template <class Record>
ar::ArchivePtr trackerToArchive(
    const std::unordered_map<std::string, std::deque<Record>>& tracker) {
  using Fields = RecordFields<Record>;
  auto values = ar::Map::make();
  auto timestamps = ar::Map::make();
  for (const auto& [key, records] : tracker) {
    std::vector<typename Fields::Value> key_values;
    std::vector<int64_t> key_timestamps;
    key_values.reserve(records.size());
    key_timestamps.reserve(records.size());
    for (const auto& record : records) {
      key_values.push_back(Fields::value(record));
      key_timestamps.push_back(Fields::time(record));
    }
    values->set(key, std::make_shared<ar::Value<std::vector<typename Fields::Value>>>(
                         std::move(key_values)));
    timestamps->set(key, ar::vecI64(std::move(key_timestamps)));
  }
  auto map = ar::Map::make();
  map->set(Fields::kValuesKey, values);
  map->set("timestamps", timestamps);
  return map;
}

// Walks the keys of the values map and fetches the timestamps of the same key, so a key present
// only under "timestamps" is ignored. Queue order is list order, which restores what
// trackerToArchive wrote.
template <class Record>
std::unordered_map<std::string, std::deque<Record>> trackerFromArchive(const ar::Archive& archive) {
  using Fields = RecordFields<Record>;
  const auto& values = archive.get(Fields::kValuesKey)->map();
  const auto& timestamps = archive.get("timestamps")->map();
  std::unordered_map<std::string, std::deque<Record>> tracker;
  for (const auto& [key, node] : values) {
    const auto& key_values = node->template as<std::vector<typename Fields::Value>>();
    const auto& key_timestamps = timestamps.getAs<std::vector<int64_t>>(key);
    // The loop below runs to the number of values; with fewer timestamps it would read past their
    // end, and with more it would silently drop some.
    if (key_values.size() != key_timestamps.size()) {
      throw std::invalid_argument(
          "Mismatch between item size and timestamp size deserializing history tracker.");
    }
    std::deque<Record> records;
    for (size_t i = 0; i < key_values.size(); i++) {
      records.push_back(Fields::make(key_values[i], key_timestamps[i]));
    }
    tracker.emplace(key, std::move(records));
  }
  return tracker;
}

template <class Tracker>
ar::ArchivePtr trackersToArchive(const std::unordered_map<std::string, Tracker>& trackers) {
  auto map = ar::Map::make();
  for (const auto& [key, tracker] : trackers) {
    map->set(key, trackerToArchive(tracker));
  }
  return map;
}

// The record type is taken from the tracker's own queue, which selects the matching RecordFields
// and with it the key that is read.
template <class Tracker>
void trackersFromArchive(const ar::Archive& archive,
                         std::unordered_map<std::string, Tracker>& trackers) {
  using Record = typename Tracker::mapped_type::value_type;
  for (const auto& [key, node] : archive.map()) {
    trackers.emplace(key, trackerFromArchive<Record>(*node));
  }
}

// cereal's own map and deque loads would size a queue to any count that fits
// the bytes left, not the records that do.
template <class Tracker, class BinaryArchive>
void loadTrackers(BinaryArchive& archive, std::unordered_map<std::string, Tracker>& trackers) {
  using Records = typename Tracker::mapped_type;
  // The emplace calls below do not overwrite, so an entry left from before the load would win over
  // the stored one.
  trackers.clear();
  // Reads the layout that cereal writes for the nested maps when serialize saves them: a count,
  // then for each entry its key and its value, with the queue again led by its count. loadCount
  // runs once per loop, in the initializer, and the counter then falls to zero.
  for (uint64_t t = ar::loadCount(archive, kMinEntryBytes); t > 0; t--) {
    std::string tracker_key;
    archive(tracker_key);
    Tracker tracker;
    for (uint64_t k = ar::loadCount(archive, kMinEntryBytes); k > 0; k--) {
      std::string key;
      archive(key);
      // The queue gets its full size first and its records are then read in place. At 12 bytes a
      // record, a count of 3 stands for 36 bytes still to come.
      Records records(ar::loadCount(archive, kRecordBytes));
      for (auto& record : records) {
        archive(record);
      }
      tracker.emplace(std::move(key), std::move(records));
    }
    trackers.emplace(std::move(tracker_key), std::move(tracker));
  }
}

}  // namespace

State::State(MachIndexPtr mach_index) : _mach_index(std::move(mach_index)) {}

// Either pointer may be null; the accessors and toArchive test for that.
State::State(MachIndexPtr mach_index, MachMemoryPtr mach_memory)
    : _mach_index(std::move(mach_index)), _mach_memory(std::move(mach_memory)) {}

State::State(GraphPtr graph) : _graph(std::move(graph)) {}

// The index, memory and graph are optional here because toArchive leaves them out when null.
// "vocabs" and "item_history_trackers" are fetched without a test, so a writer has to set them
// even when they are empty.
State::State(const ar::Archive& archive) {
  if (archive.contains("mach_index")) {
    _mach_index = dataset::mach::MachIndex::fromArchive(*archive.get("mach_index"));
  }
  if (archive.contains("mach_memory")) {
    _mach_memory = MachMemory::fromArchive(*archive.get("mach_memory"));
  }
  for (const auto& [key, vocab] : archive.get("vocabs")->map()) {
    _vocabs.emplace(key, dataset::ThreadSafeVocabulary::fromArchive(*vocab));
  }
  trackersFromArchive(*archive.get("item_history_trackers"), _item_history_trackers);
  // A tree without this key gives an empty map, although toArchive sets the key even when there is
  // nothing to store.
  if (archive.contains("count_history_trackers")) {
    trackersFromArchive(*archive.get("count_history_trackers"), _count_history_trackers);
  }
  if (archive.contains("graph")) {
    _graph = automl::GraphInfo::fromArchive(*archive.get("graph"));
  }
}

// Returns a reference to the member itself, so after setMachIndex it refers to the new index. Copy
// the pointer to keep hold of the current one.
const State::MachIndexPtr& State::machIndex() const {
  if (!_mach_index) {
    throw std::invalid_argument("Transformation state does not contain MachIndex.");
  }
  return _mach_index;
}

const State::MachMemoryPtr& State::machMemory() const {
  if (!_mach_memory) {
    throw std::invalid_argument("Transformation state does not contain MachMemory.");
  }
  return _mach_memory;
}

const State::GraphPtr& State::graph() const {
  if (!_graph) {
    throw std::invalid_argument("Transformation state does not contain Graph object.");
  }
  return _graph;
}

// Uses find rather than operator[], so asking for an unknown key does not insert a null
// vocabulary. The reference is to the stored pointer: assigning through it replaces the vocabulary
// this state holds for the key.
State::VocabPtr& State::getVocab(const std::string& key) {
  auto found = _vocabs.find(key);
  if (found == _vocabs.end()) {
    throw std::invalid_argument("Cannot find vocab for key '" + key + "'.");
  }
  return found->second;
}

// Null parts are omitted rather than written as empty nodes, since the constructor takes the
// presence of a key to mean that there is an object to rebuild.
ar::ArchivePtr State::toArchive() const {
  auto map = ar::Map::make();
  if (_mach_index) {
    map->set("mach_index", _mach_index->toArchive());
  }
  if (_mach_memory) {
    map->set("mach_memory", _mach_memory->toArchive());
  }
  auto vocabs = ar::Map::make();
  for (const auto& [key, vocab] : _vocabs) {
    vocabs->set(key, vocab->toArchive());
  }
  map->set("vocabs", vocabs);
  map->set("item_history_trackers", trackersToArchive(_item_history_trackers));
  map->set("count_history_trackers", trackersToArchive(_count_history_trackers));
  if (_graph) {
    map->set("graph", _graph->toArchive());
  }
  return map;
}

std::shared_ptr<State> State::fromArchive(const ar::Archive& archive) {
  return std::make_shared<State>(archive);
}

template <class BinaryArchive>
void State::serialize(BinaryArchive& archive) {
  if constexpr (BinaryArchive::is_saving::value) {
    // The trackers are written by cereal's own map and deque code but read back by loadTrackers,
    // so a change to the record or tracker types has to keep both in step.
    archive(kFullBodyMarker, _mach_index, _mach_memory, _vocabs, _item_history_trackers,
            _count_history_trackers, _graph);
  } else {
    // This word is either the marker or the pointer id that opens the MACH index, and it can be
    // read only once. Both branches therefore start from its value.
    uint32_t first;
    archive(first);
    if (first == kFullBodyMarker) {
      archive(_mach_index, _mach_memory, _vocabs);
      loadTrackers(archive, _item_history_trackers);
      loadTrackers(archive, _count_history_trackers);
    } else {
      // The pointer id is already consumed, so it is passed along to complete the index's load.
      // The memory and count histories are not assigned on this path and keep what the target
      // held, which is nothing for a newly constructed State.
      ar::finishSharedPointerLoad(archive, first, _mach_index);
      archive(_vocabs);
      loadTrackers(archive, _item_history_trackers);
    }
    // The graph closes both layouts, so it is read once, after the branches meet.
    archive(_graph);
    // Every reader of a vocabulary, and toArchive, calls through it.
    for (const auto& [key, vocab] : _vocabs) {
      if (!vocab) {
        throw std::runtime_error("Corrupt archive: the state holds a null vocabulary for key '" +
                                 key + "'.");
      }
    }
  }
}

// The header only declares serialize and its body is in this source file, so the instantiations
// that other files link against have to be made here.
KESTRIN_AR_INSTANTIATE_SERIALIZE(State)

}  // namespace kestrin::data
