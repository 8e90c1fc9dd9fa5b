/*
 * Keeps two hash maps in step: each key's values, and for each value the keys whose lists it was
 * put in. Construction and put feed the second map through addReverseEntries, and deleteValue uses
 * it to visit only the keys that may hold the value. Only the first map is saved, since load
 * passes it to the constructor, which derives the other.
 */
#include "search/id_maps/InMemoryIdMap.h"

#include <algorithm>

#include "archive/ArchiveTree.h"
#include "utils/MapAt.h"
#include "utils/SafeFileIO.h"

namespace kestrin::search {

InMemoryIdMap::InMemoryIdMap(Lists key_to_values) : _key_to_values(std::move(key_to_values)) {
  // The parameter has been moved from by now, so the loop must read the member.
  for (const auto& [key, values] : _key_to_values) {
    addReverseEntries(key, values);
  }
}

std::unique_ptr<InMemoryIdMap> InMemoryIdMap::load(const std::string& path) {
  std::ifstream input = util::openInputFile(path, std::ios::in | std::ios::binary);
  ar::ArchivePtr archive = ar::deserialize(input);
  return std::make_unique<InMemoryIdMap>(archive->getAs<Lists>("key_to_values"));
}

std::vector<uint64_t> InMemoryIdMap::get(uint64_t key) const {
  return util::mapAt(_key_to_values, key);
}

void InMemoryIdMap::put(uint64_t key, const std::vector<uint64_t>& values) {
  _key_to_values[key] = values;
  addReverseEntries(key, values);
}

void InMemoryIdMap::addReverseEntries(uint64_t key, const std::vector<uint64_t>& values) {
  for (uint64_t value : values) {
    _value_to_keys[value].push_back(key);
  }
}

std::vector<uint64_t> InMemoryIdMap::deleteValue(uint64_t value) {
  auto reverse = _value_to_keys.find(value);
  if (reverse == _value_to_keys.end()) {
    return {};
  }
  std::vector<uint64_t> emptied;
  for (uint64_t key : reverse->second) {
    auto entry = _key_to_values.find(key);
    if (entry == _key_to_values.end()) {
      continue;
    }
    std::vector<uint64_t>& values = entry->second;
    // One visit removes one occurrence. A list {7, 7} under key 5 gave 7 the reverse entries {5,
    // 5}, so the second visit removes the other 7 and empties the list.
    auto position = std::find(values.begin(), values.end(), value);
    if (position != values.end()) {
      values.erase(position);
    }
    if (values.empty()) {
      _key_to_values.erase(entry);
      emptied.push_back(key);
    }
  }
  // Erased only after the loop, which iterates over this very entry.
  _value_to_keys.erase(reverse);
  return emptied;
}

uint64_t InMemoryIdMap::maxKey() const {
  uint64_t max_key = 0;
  for (const auto& [key, values] : _key_to_values) {
    max_key = std::max(max_key, key);
  }
  return max_key;
}

void InMemoryIdMap::save(const std::string& path) const {
  auto archive = ar::Map::make();
  archive->set("key_to_values", ar::mapU64VecU64(_key_to_values));
  util::writeFile(path, "id map", [&](std::ostream& output) { ar::serialize(archive, output); });
}

}  // namespace kestrin::search
