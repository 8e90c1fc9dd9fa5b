/*
 * Checks the id map kept in a database, both through its own interface and by opening the same
 * directory as a raw store to count or damage entries. One family holds the list of each key, the
 * other the keys of each value, and a delete has to keep the two in step. Inner scopes and
 * temporaries close one handle before the next opens the same path.
 */
#include "search/id_maps/OnDiskIdMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "search/FolderContents.h"
#include "search/IdMapCases.h"
#include "search/RawStore.h"
#include "search/TempDirectory.h"
#include "search/id_maps/Append.h"
#include "search/storage/StoredIntegers.h"

namespace kestrin::search {
namespace {

using Ids = std::vector<uint64_t>;
using testing::RawStore;
// Opening with kCreate makes a missing database. Opening with kExisting must fail on one and leave
// nothing on disk.
constexpr auto kCreate = storage::Database::Open::kCreate;
constexpr auto kExisting = storage::Database::Open::kExisting;

// The order matters, because raw store calls name a family by its index: 0 is the lists by key, 1
// the keys by value.
RawStore::Families idMapFamilies() {
  return {{"default", nullptr}, {"value_to_keys", std::make_shared<Append>()}};
}

// The on-disk map reports a missing key with a runtime_error and this exact text, where the
// in-memory map throws out_of_range. If get returns, the failure is recorded and the test goes on.
void expectMissing(const IdMap& map, uint64_t key) {
  try {
    map.get(key);
    ADD_FAILURE() << "key " << key << " is still present";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "NotFound: get");
  }
}

class OnDiskIdMapTest : public ::testing::Test {
 protected:
  // As a fixture member it outlives the maps opened in it, which are locals of the test bodies.
  testing::TempDirectory _dir;
};

// Unlike the in-memory map, a delete does not keep the order: the last id fills the hole, so {1,
// 2, 3} without 1 becomes {3, 2}. The reused key rows show that a put leaves the old value's entry
// behind. After {4, {6}} and then {4, {}}, deleting 6 still reaches key 4, finds its list empty
// and removes it. If key 4 holds {1} by then, it stays and is not returned.
TEST_F(OnDiskIdMapTest, DeleteValue) {
  testing::runIdMapCases(
      {
          {"shared value", {{7, {1, 2}}, {8, {2}}}, {{2, {8}}}, {{7, {1}}}, {8}},
          {"last moves into the hole", {{7, {1, 2, 3}}}, {{1, {}}}, {{7, {3, 2}}}, {}},
          {"repeated value", {{3, {9, 9}}}, {{9, {3}}}, {}, {3}},
          {"unknown value", {{3, {9}}}, {{5, {}}, {5, {}}}, {{3, {9}}}, {}},
          {"empty list", {{5, {}}}, {}, {{5, {}}}, {}},
          {"emptied by a reused key", {{4, {6}}, {4, {}}}, {{6, {4}}}, {}, {4}},
          {"replaced by a reused key", {{4, {6, 8}}, {4, {1}}}, {{6, {}}}, {{4, {1}}}, {}},
          {"reused key removed", {{4, {6}}, {4, {7}}}, {{7, {4}}, {6, {}}}, {}, {4}},
      },
      [&](const std::string& name) {
        return std::make_unique<OnDiskIdMap>(_dir.path(name), false, kCreate);
      },
      expectMissing);
}

TEST_F(OnDiskIdMapTest, AValueNeverListedWritesNothing) {
  std::string path = _dir.path("map");
  {
    OnDiskIdMap map(path, false, kCreate);
    map.put(1, {2});
    EXPECT_TRUE(map.deleteValue(42).empty());
  }
  // One list for key 1 and one entry for value 2 are expected. An entry written for 42 would make
  // the second count 2.
  RawStore store(path, idMapFamilies());
  EXPECT_EQ(store.entries(0).size(), 1U);
  EXPECT_EQ(store.entries(1).size(), 1U);
}

TEST_F(OnDiskIdMapTest, MaxKey) {
  OnDiskIdMap map(_dir.path("map"), false, kCreate);
  EXPECT_EQ(map.maxKey(), 0U);
  // 255 and 256 differ in byte length, so a maximum taken from the byte order of little-endian
  // keys would wrongly pick 255.
  map.put(255, {1});
  map.put(256, {});
  map.put(3, {1});
  EXPECT_EQ(map.maxKey(), 256U);
  EXPECT_EQ(map.type(), "on-disk");
}

TEST_F(OnDiskIdMapTest, ReadOnlyMode) {
  std::string path = _dir.path("map");
  // The temporary closes the writable map at the end of the statement, before the read-only one
  // opens.
  OnDiskIdMap(path, false, kCreate).put(1, {2, 3});
  OnDiskIdMap map(path, true, kExisting);
  EXPECT_EQ(map.get(1), (Ids{2, 3}));
  EXPECT_EQ(map.maxKey(), 1U);
  // A delete is turned down by an invalid_argument about the mode, while a put fails as a
  // runtime_error from the batch write.
  testing::expectError<std::invalid_argument>([&] { map.deleteValue(2); },
                                              "This operation is not supported in read only mode");
  try {
    map.put(4, {5});
    ADD_FAILURE() << "put wrote to a read-only database";
  } catch (const std::runtime_error& error) {
    EXPECT_TRUE(std::string(error.what()).ends_with("write batch")) << error.what();
  }
}

TEST_F(OnDiskIdMapTest, LoadingCreatesNothing) {
  std::string path = _dir.path("map");
  for (bool read_only : {true, false}) {
    try {
      OnDiskIdMap map(path, read_only, kExisting);
      ADD_FAILURE() << "a missing map loaded";
    } catch (const std::runtime_error& error) {
      EXPECT_TRUE(
          std::string(error.what()).ends_with(path + "/CURRENT: No such file or directoryopen"))
          << error.what();
    }
    // The failed open must not leave a directory, or the second pass would no longer start from a
    // missing map.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  OnDiskIdMap(path, false, kCreate).put(1, {2});
  // The other database files are still there, so this load must fail too and not start a new
  // database among them.
  std::filesystem::remove(path + "/CURRENT");
  EXPECT_THROW(OnDiskIdMap(path, false, kExisting), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(path + "/CURRENT"));
}

TEST_F(OnDiskIdMapTest, CorruptValues) {
  std::string path = _dir.path("map");
  {
    OnDiskIdMap map(path, false, kCreate);
    map.put(1, {5});
    map.put(2, {5});
    map.put(3, {6});
  }
  {
    RawStore store(path, idMapFamilies());
    // Twelve bytes cannot be a whole number of 8-byte ids. This damages the list of key 2, and the
    // next line damages the key list of value 6.
    store.put(0, storage::encode<uint64_t>(2), std::string(12, 'x'));
    store.put(1, storage::encode<uint64_t>(6), std::string(12, 'x'));
  }
  OnDiskIdMap map(path, false, kExisting);
  testing::expectError<std::runtime_error>([&] { map.get(2); }, "Value corruption");
  // Key 1 is changed before key 2's damage is met; the whole delete is undone.
  testing::expectError<std::runtime_error>([&] { map.deleteValue(5); }, "Data corruption");
  // Key 1 still lists 5, so no half-done delete was stored.
  EXPECT_EQ(map.get(1), (Ids{5}));
  testing::expectError<std::runtime_error>([&] { map.deleteValue(6); }, "Data corruption");
  EXPECT_EQ(map.get(3), (Ids{6}));
}

TEST_F(OnDiskIdMapTest, SaveCopiesTheDatabaseAlone) {
  std::string path = _dir.path("map");
  OnDiskIdMap map(path, false, kCreate);
  // The third id is the key itself, so key 3 is the one whose list is nothing but 3s. The delete
  // below removes it and merely shortens lists such as {3, 10, 10} of key 10.
  for (uint64_t key = 0; key < 200; key++) {
    map.put(key, {key % 7, key % 11, key});
  }
  map.deleteValue(3);
  std::string copy = _dir.path("copy");
  map.save(copy);
  for (const auto& entry : std::filesystem::directory_iterator(copy)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".checkpoint")) << entry.path();
    EXPECT_NE(entry.path().filename(), "metadata");
  }
  OnDiskIdMap loaded(copy, true, kExisting);
  for (uint64_t key = 0; key < 200; key++) {
    if (key == 3) {
      expectMissing(loaded, key);
      continue;
    }
    EXPECT_EQ(loaded.get(key), map.get(key)) << key;
  }
  // The destination now holds the first copy, and a second save must not go over it.
  EXPECT_ANY_THROW(map.save(copy));
}

// The copy's own rules decide: a missing folder is made but not its
// parents, and a file in the way fails the copy with the file system's error.
TEST_F(OnDiskIdMapTest, SaveIsTheCopyAlone) {
  const std::string path = _dir.path("map");
  OnDiskIdMap(path, false, kCreate).put(1, {2});
  const std::string file = _dir.path("file");
  std::ofstream(file) << "kept";
  // Saving has to work, and fail, in the same way whether the map is writable or read-only.
  for (bool read_only : {false, true}) {
    OnDiskIdMap map(path, read_only, kExisting);
    for (const std::string& destination : {_dir.path("missing/copy"), file}) {
      try {
        map.save(destination);
        ADD_FAILURE() << "saved to " << destination;
      } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("filesystem error: cannot copy: "))
            << error.what();
      }
    }
    // Each pass needs its own name, since a folder that already holds a copy is refused. An empty
    // existing folder is accepted.
    const std::string copy = _dir.path(read_only ? "read_only_copy" : "copy");
    std::filesystem::create_directory(copy);
    map.save(copy);
    EXPECT_EQ(OnDiskIdMap(copy, true, kExisting).get(1), Ids{2});
  }
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(_dir.path(""))) {
    entries.push_back(entry.path().filename().string());
  }
  std::sort(entries.begin(), entries.end());
  // The failed saves left nothing behind: no "missing" folder and no temporary one.
  EXPECT_EQ(entries, (std::vector<std::string>{"copy", "file", "map", "read_only_copy"}));
  EXPECT_EQ(testing::folderContents(_dir.path("")).at("file"), "kept");
}

}  // namespace
}  // namespace kestrin::search
