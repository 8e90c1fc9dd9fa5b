/*
 * Stores nodes under unique string keys and converts between the plain keys held in memory and the
 * scrambled keys in the stream. Both directions go through withScrambledKeys, which builds a
 * second table, so lookups work on plain keys alone. Null nodes pass through loading and are
 * refused on access.
 */
#include "archive/BinaryArchives.h"

#include "archive/Map.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>

#include <stdexcept>

#include "archive/NodeLoadScope.h"
#include "archive/NodeSaveScope.h"
#include "archive/Scramble.h"
#include "utils/Utf8Escape.h"

namespace kestrin::ar {

namespace {

// A key's length and a null pointer's id are the least an entry can take.
constexpr uint64_t kMinEntryBytes = sizeof(uint64_t) + sizeof(uint32_t);

// Scrambling is its own inverse, so this one copy turns plain keys into
// stored ones and back. The node pointers are shared, not copied.
Map::Entries withScrambledKeys(const Map::Entries& entries) {
  Map::Entries result;
  // Set before reserve, which divides by this factor to choose the bucket count: at 1.0, 100
  // entries get at least 100 buckets, so filling the table causes no rehash.
  result.max_load_factor(1.0);
  result.reserve(entries.size());
  for (const auto& [key, node] : entries) {
    if (!result.emplace(scramble(key), node).second) {
      throw std::runtime_error("Duplicate key detected in Map serialization.");
    }
  }
  return result;
}

}  // namespace

void Map::set(const std::string& key, ArchivePtr node) {
  // Adds the key with a null node first; the caller's node is moved in only once the key proved
  // new.
  auto [entry, inserted] = _entries.try_emplace(key);
  if (!inserted) {
    throw std::runtime_error("Found duplicate entry for key '" + key + "' in Archive Map.");
  }
  entry->second = std::move(node);
}

bool Map::contains(const std::string& key) const { return _entries.contains(key); }

const ArchivePtr& Map::get(const std::string& key) const {
  auto entry = _entries.find(key);
  if (entry == _entries.end()) {
    throw std::out_of_range("Map contains no value for key '" + key + "'.");
  }
  refuseNullChild(entry);
  return entry->second;
}

void Map::refuseNullChild(Entries::const_iterator position) const {
  if (!position->second) {
    // The key may come from stream bytes, so it is escaped before it enters the message.
    throw std::runtime_error("Map holds a null archive for key '" +
                             util::escapeStoredText(position->first) + "'.");
  }
}

template <class BinaryArchive>
void Map::save(BinaryArchive& archive) const {
  archive(cereal::base_class<Archive>(this));
  NodeSaveScope scope(*this);
  // Entries go out in the hash order of this copy, so equal maps need not give equal bytes.
  Entries stored = withScrambledKeys(_entries);
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(stored.size())));
  for (const auto& [key, node] : stored) {
    archive(key, node);
  }
}

template <class BinaryArchive>
void Map::load(BinaryArchive& archive) {
  archive(cereal::base_class<Archive>(this));
  NodeLoadScope scope(*this);
  uint64_t count = loadCount(archive, kMinEntryBytes);
  Entries stored;
  stored.max_load_factor(1.0);
  stored.reserve(count);
  for (uint64_t i = 0; i < count; i++) {
    std::string key;
    ArchivePtr node;
    archive(key, node);
    stored.emplace(std::move(key), std::move(node));
  }
  // Assigned last, so a read that throws partway leaves the entries as they were.
  _entries = withScrambledKeys(stored);
}

}  // namespace kestrin::ar

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::ar::Map, "kestrin::ar::Map")
