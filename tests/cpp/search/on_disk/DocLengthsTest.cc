/*
 * Checks that document lengths served through a small in-memory table match those in the index's
 * counters, even when documents compete for a slot. The test writes lengths straight into the
 * store, so it also has to tell the table when a stored length changes.
 */
#include "search/on_disk/DocLengths.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "common/ExpectError.h"
#include "search/RawStore.h"
#include "search/TempDirectory.h"
#include "search/on_disk/OnDiskIndex.h"
#include "search/on_disk/StoredBytes.h"

namespace kestrin::search {
namespace {

using testing::RawStore;

// Two slots, so that most documents share one with another.
TEST(DocLengths, GivesTheStoredLengthsThroughASmallTable) {
  testing::TempDirectory dir;
  const std::string path = dir.path("index");
  // The temporary index creates the database and is gone before the raw store opens it.
  std::make_shared<OnDiskIndex>(path, IndexConfig(), false, true);
  RawStore store(path);
  std::map<DocId, uint64_t> stored = {
      {0, 7}, {1, 1}, {2, 9}, {3, 300}, {(DocId(1) << 40) - 1, 4}, {5, uint64_t(1) << 23}};
  auto write = [&](DocId id, uint64_t length) {
    store.put(RawStore::kCounters, stored_bytes::docKey(id), stored_bytes::encode(length));
  };
  for (const auto& [id, length] : stored) {
    write(id, length);
  }
  // Three bytes are too few for an encoded 64-bit length.
  store.put(RawStore::kCounters, stored_bytes::docKey(8), "abc");

  DocLengths lengths(store.db(), store.family(RawStore::kCounters), 1);
  // Six documents share two slots, so later rounds meet slots filled by others and must not return
  // their lengths.
  for (int round = 0; round < 3; round++) {
    for (const auto& [id, length] : stored) {
      EXPECT_EQ(lengths.at(id), length) << id << " round " << round;
    }
  }
  // A length too large for a slot is read every time.
  write(5, 12345678901);
  EXPECT_EQ(lengths.at(5), 12345678901U);
  for (DocId id : {DocId(0), DocId(1)}) {
    // This read can put the old length in the table, so the 42 written next is seen for certain
    // just because of forget. The list also names 99, which was never stored.
    lengths.at(id);
    write(id, 42);
    lengths.forget({id, 99});
    EXPECT_EQ(lengths.at(id), 42U) << id;
  }

  kestrin::testing::expectError<std::invalid_argument>([&] { lengths.at(8); },
                                                       "document length is corrupted");
  kestrin::testing::expectError<std::runtime_error>([&] { lengths.at(9); }, "NotFound: get");
}

}  // namespace
}  // namespace kestrin::search
