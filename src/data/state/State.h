#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "archive/Archive.h"
#include "data/state/HistoryTrackers.h"

namespace kestrin::dataset {
class ThreadSafeVocabulary;
}  // namespace kestrin::dataset

namespace kestrin::dataset::mach {
class MachIndex;
}  // namespace kestrin::dataset::mach

namespace kestrin::automl {
class GraphInfo;
}  // namespace kestrin::automl

namespace kestrin::data {

class MachMemory;

// What transformations learn or grow while rows pass through them; shared by
// every member of a pipeline and owned by whoever owns the pipeline, which
// saves and restores it with itself.
//
// The MACH index, MACH memory, vocabularies and graph are shared objects, so
// every other holder sees the changes made through the state. The state has
// no lock: vocabularies guard their own growth, and trackers and the graph
// are grown from serial code.
class State {
 public:
  using MachIndexPtr = std::shared_ptr<dataset::mach::MachIndex>;
  using MachMemoryPtr = std::shared_ptr<MachMemory>;
  using VocabPtr = std::shared_ptr<dataset::ThreadSafeVocabulary>;
  using GraphPtr = std::shared_ptr<automl::GraphInfo>;
  using Vocabs = std::unordered_map<std::string, VocabPtr>;
  using ItemHistoryTrackers = std::unordered_map<std::string, ItemHistoryTracker>;
  using CountHistoryTrackers = std::unordered_map<std::string, CountHistoryTracker>;

  State() = default;
  explicit State(MachIndexPtr mach_index);
  State(MachIndexPtr mach_index, MachMemoryPtr mach_memory);
  explicit State(GraphPtr graph);
  explicit State(const ar::Archive& archive);

  bool hasMachMemory() const { return static_cast<bool>(_mach_memory); }

  // Each throws std::invalid_argument when the state holds none.
  const MachIndexPtr& machIndex() const;
  const MachMemoryPtr& machMemory() const;
  const GraphPtr& graph() const;
  VocabPtr& getVocab(const std::string& key);

  // Replaces the index every later transformation reads; the caller checks
  // that it fits the model.
  void setMachIndex(MachIndexPtr mach_index) { _mach_index = std::move(mach_index); }

  // For lookup, insertion and growth in place by the transformations.
  Vocabs& vocabs() { return _vocabs; }
  ItemHistoryTrackers& itemHistoryTrackers() { return _item_history_trackers; }
  CountHistoryTrackers& countHistoryTrackers() { return _count_history_trackers; }
  const CountHistoryTrackers& countHistoryTrackers() const { return _count_history_trackers; }

  ar::ArchivePtr toArchive() const;
  static std::shared_ptr<State> fromArchive(const ar::Archive& archive);

  // The binary-archive body of a std::shared_ptr<State>. It holds every
  // member behind a leading marker; bodies without the marker, which carry
  // neither the MACH memory nor the count histories, load as well.
  template <class BinaryArchive>
  void serialize(BinaryArchive& archive);

 private:
  MachIndexPtr _mach_index;
  MachMemoryPtr _mach_memory;
  Vocabs _vocabs;
  ItemHistoryTrackers _item_history_trackers;
  CountHistoryTrackers _count_history_trackers;
  GraphPtr _graph;
};

using StatePtr = std::shared_ptr<State>;

}  // namespace kestrin::data
