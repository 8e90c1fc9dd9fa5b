#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "search/id_maps/IdMap.h"

namespace kestrin::testing {

// A sequence of puts and deletes on a fresh id map, and what must remain.
struct IdMapCase {
  using Ids = std::vector<uint64_t>;
  struct Put {
    uint64_t key;
    Ids values;
  };

  std::string name;
  std::vector<Put> puts;
  std::vector<std::pair<uint64_t, Ids>> deletes;  // value, keys emptied
  std::vector<std::pair<uint64_t, Ids>> present;  // key, values left
  Ids absent;
};

// Runs every case on a map from `make`; `expectMissing` checks a key's get
// fails as that map reports it.
inline void runIdMapCases(
    const std::vector<IdMapCase>& cases,
    const std::function<search::IdMapPtr(const std::string& name)>& make,
    const std::function<void(const search::IdMap&, uint64_t)>& expectMissing) {
  for (const auto& [name, puts, deletes, present, absent] : cases) {
    search::IdMapPtr map = make(name);
    for (const auto& [key, values] : puts) {
      map->put(key, values);
    }
    for (const auto& [value, emptied] : deletes) {
      EXPECT_EQ(map->deleteValue(value), emptied) << name << " value " << value;
    }
    for (const auto& [key, values] : present) {
      EXPECT_EQ(map->get(key), values) << name << " key " << key;
    }
    for (uint64_t key : absent) {
      SCOPED_TRACE(name);
      expectMissing(*map, key);
    }
  }
}

}  // namespace kestrin::testing
