#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "archive/Archive.h"
#include "archive/ChildIterator.h"

namespace kestrin::ar {

// String-keyed node of an archive tree. Entries are added once and never
// replaced or removed; iteration order is that of the hash table and means
// nothing.
class Map final : public Archive {
 public:
  using Entries = std::unordered_map<std::string, ArchivePtr>;
  using const_iterator = ChildIterator<Map, Entries::const_iterator>;

  static std::shared_ptr<Map> make() { return std::make_shared<Map>(); }

  // Refuses a key that is already present, leaving the first entry in place.
  void set(const std::string& key, ArchivePtr node);

  bool contains(const std::string& key) const final;

  // Throws when the key is absent, and when its entry is null, which only a
  // tree read from a stream that holds a null there can have.
  const ArchivePtr& get(const std::string& key) const final;

  std::string type() const final { return "Map"; }

  size_t size() const { return _entries.size(); }
  bool empty() const { return _entries.empty(); }
  // Iteration refuses an entry holding null where it is reached, as `get`
  // does.
  const_iterator begin() const { return {this, _entries.begin()}; }
  const_iterator end() const { return {this, _entries.end()}; }

  template <class BinaryArchive>
  void save(BinaryArchive& archive) const;
  template <class BinaryArchive>
  void load(BinaryArchive& archive);

 private:
  friend const_iterator;
  friend class NestingHeights;

  void refuseNullChild(Entries::const_iterator position) const;

  Entries _entries;
};

}  // namespace kestrin::ar
