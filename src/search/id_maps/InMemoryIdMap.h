#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "search/id_maps/IdMap.h"

namespace kestrin::search {

// Saved as one archive tree holding "key_to_values"; the reverse lists are
// rebuilt on loading.
class InMemoryIdMap final : public IdMap {
 public:
  static constexpr const char* kType = "in-memory";

  using Lists = std::unordered_map<uint64_t, std::vector<uint64_t>>;

  explicit InMemoryIdMap(Lists key_to_values = {});

  static std::unique_ptr<InMemoryIdMap> load(const std::string& path);

  std::vector<uint64_t> get(uint64_t key) const final;

  // A former list's values keep their reverse entries for the key.
  void put(uint64_t key, const std::vector<uint64_t>& values) final;

  // Reverse entries that name a key no longer present (left by a put that
  // replaced the key's list) are passed over.
  std::vector<uint64_t> deleteValue(uint64_t value) final;

  uint64_t maxKey() const final;

  void save(const std::string& path) const final;

  std::string type() const final { return kType; }

 private:
  void addReverseEntries(uint64_t key, const std::vector<uint64_t>& values);

  Lists _key_to_values;
  Lists _value_to_keys;
};

}  // namespace kestrin::search
