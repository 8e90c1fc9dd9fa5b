#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "search/id_maps/IdMap.h"
#include "search/storage/Database.h"

namespace kestrin::search {

// An id map in one RocksDB database: each key's values under "default", the
// reverse lists under "value_to_keys". The directory holds nothing else.
class OnDiskIdMap final : public IdMap {
 public:
  static constexpr const char* kType = "on-disk";

  // kExisting loads a saved map: a missing or damaged database is refused,
  // leaving the folder's files as they were.
  OnDiskIdMap(const std::string& save_path, bool read_only, storage::Database::Open mode);

  // Fails with RocksDB's status followed by "get" for a missing key.
  std::vector<uint64_t> get(uint64_t key) const final;

  // One write batch; a former list's values keep their reverse entries.
  void put(uint64_t key, const std::vector<uint64_t>& values) final;

  // One transaction, so a failure part-way leaves every key as it was.
  // Reverse entries that name a key no longer present (left by a put that
  // replaced the key's list) are passed over.
  std::vector<uint64_t> deleteValue(uint64_t value) final;

  uint64_t maxKey() const final;

  // A consistent copy of the database under `path`.
  void save(const std::string& path) const final;

  std::string type() const final { return kType; }

 private:
  rocksdb::ColumnFamilyHandle* keys() const { return _database.family(0); }
  rocksdb::ColumnFamilyHandle* valueToKeys() const { return _database.family(1); }

  std::string _save_path;
  storage::Database _database;
};

}  // namespace kestrin::search
