/*
 * Checks the in-memory id map, which stores a list of ids under each key and can delete a value
 * from the lists that hold it. Deletion runs through a shared table of cases. The other tests
 * build small maps by hand, send one through a file and back, and provoke errors with a path that
 * cannot be opened.
 */
#include "search/id_maps/InMemoryIdMap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <vector>

#include "common/ExpectError.h"
#include "search/IdMapCases.h"

namespace kestrin::search {
namespace {

using Ids = std::vector<uint64_t>;

// A row gives the puts, the deletes with the keys each must return, the lists left, and the keys
// that must be gone. In the first row, deleting 2 empties key 8, which is returned and removed,
// while key 7 keeps 1.
TEST(InMemoryIdMap, DeleteValue) {
  testing::runIdMapCases(
      {
          {"shared value", {{7, {1, 2}}, {8, {2}}}, {{2, {8}}}, {{7, {1}}}, {8}},
          {"repeated value", {{3, {9, 9}}}, {{9, {3}}}, {}, {3}},
          {"unknown value", {{3, {9}}}, {{5, {}}, {5, {}}}, {{3, {9}}}, {}},
          {"empty list", {{5, {}}}, {{5, {}}}, {{5, {}}}, {}},
          {"order kept", {{1, {4, 5, 6}}}, {{5, {}}}, {{1, {4, 6}}}, {}},
          {"reused key", {{4, {6}}, {4, {7}}}, {{7, {4}}, {6, {}}}, {}, {4}},
      },
      [](const std::string&) { return std::make_unique<InMemoryIdMap>(); },
      [](const IdMap& map, uint64_t key) {
        testing::expectError<std::out_of_range>([&] { map.get(key); },
                                                "unordered_map::at: key not found");
      });
}

// An empty map and one holding just key 0 both answer 0, so the result alone cannot tell them
// apart.
TEST(InMemoryIdMap, MaxKey) {
  InMemoryIdMap map;
  EXPECT_EQ(map.maxKey(), 0U);
  map.put(0, {1});
  EXPECT_EQ(map.maxKey(), 0U);
  // A key counts even with an empty list, and the smaller key put after it does not lower the
  // maximum.
  map.put(12, {});
  map.put(3, {1});
  EXPECT_EQ(map.maxKey(), 12U);
  EXPECT_EQ(map.type(), "in-memory");
}

TEST(InMemoryIdMap, SaveAndLoad) {
  auto path = (std::filesystem::path(::testing::TempDir()) / "id_map_round_trip").string();
  InMemoryIdMap map;
  map.put(1, {5, 3, 9});
  map.put(2, {3});
  map.put(6, {});
  map.save(path);
  auto loaded = InMemoryIdMap::load(path);
  EXPECT_EQ(loaded->type(), "in-memory");
  EXPECT_EQ(loaded->get(1), (Ids{5, 3, 9}));
  EXPECT_EQ(loaded->get(2), (Ids{3}));
  EXPECT_EQ(loaded->get(6), Ids{});
  EXPECT_EQ(loaded->maxKey(), 6U);
  // Deleting after the load shows that the loaded map can still find the lists holding a value: 3
  // leaves both lists, and just key 2 becomes empty.
  Ids emptied = loaded->deleteValue(3);
  EXPECT_EQ(emptied, (Ids{2}));
  EXPECT_EQ(loaded->get(1), (Ids{5, 9}));
  std::filesystem::remove(path);
}

TEST(InMemoryIdMap, FileErrors) {
  testing::expectError<std::runtime_error>([] { InMemoryIdMap::load("/nonexistent/id_map"); },
                                           "Unable to open input file '/nonexistent/id_map'");
  testing::expectError<std::runtime_error>([] { InMemoryIdMap().save("/nonexistent/id_map"); },
                                           "Unable to open output file '/nonexistent/id_map'");
}

}  // namespace
}  // namespace kestrin::search
