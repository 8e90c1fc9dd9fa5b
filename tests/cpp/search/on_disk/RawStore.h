/*
 * Opens the RocksDB database of an on-disk index directly, past the index's own checks, with the
 * same column families and merge operators. Reads and writes then name a family by its position in
 * that open.
 */
#pragma once

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "search/on_disk/AppendDocCounts.h"
#include "search/on_disk/IncrementCounter.h"

namespace kestrin::testing {

// The database of an on-disk index, opened directly while no index holds it,
// to look at or damage stored bytes.
class RawStore {
 public:
  // These are positions in the constructor's families list. RocksDB fills _handles in the same
  // order, so both must change together.
  static constexpr size_t kCounters = 1;
  static constexpr size_t kTokenToDocs = 2;

  explicit RawStore(const std::string& path) {
    rocksdb::Options options;
    std::vector<rocksdb::ColumnFamilyDescriptor> families(3);
    families[0].name = "default";
    families[1].name = "counters";
    // Stored merge operands are resolved when a key is read, so reads need an operator here that
    // understands them.
    families[1].options.merge_operator = std::make_shared<search::IncrementCounter>();
    families[2].name = "token_to_docs";
    families[2].options.merge_operator = std::make_shared<search::AppendDocCounts>();
    rocksdb::DB* db = nullptr;
    auto status = rocksdb::DB::Open(options, path, families, &_handles, &db);
    EXPECT_TRUE(status.ok()) << status.ToString();
    _db.reset(db);
  }

  RawStore(const RawStore&) = delete;
  RawStore& operator=(const RawStore&) = delete;

  ~RawStore() {
    // Family handles must go before the database closes. Members are destroyed after this body, so
    // _db is still open here.
    for (auto* handle : _handles) {
      _db->DestroyColumnFamilyHandle(handle);
    }
  }

  void put(size_t family, const std::string& key, const std::string& value) {
    ASSERT_TRUE(_db->Put(rocksdb::WriteOptions(), _handles.at(family), key, value).ok());
  }

  std::optional<std::string> get(size_t family, const std::string& key) {
    std::string value;
    auto status = _db->Get(rocksdb::ReadOptions(), _handles.at(family), key, &value);
    // An absent key is a valid answer for a test; other errors fail it.
    if (status.IsNotFound()) {
      return std::nullopt;
    }
    EXPECT_TRUE(status.ok()) << status.ToString();
    return value;
  }

  std::vector<std::pair<std::string, std::string>> entries(size_t family) {
    std::vector<std::pair<std::string, std::string>> all;
    std::unique_ptr<rocksdb::Iterator> it(
        _db->NewIterator(rocksdb::ReadOptions(), _handles.at(family)));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      all.emplace_back(it->key().ToString(), it->value().ToString());
    }
    return all;
  }

 private:
  std::unique_ptr<rocksdb::DB> _db;
  std::vector<rocksdb::ColumnFamilyHandle*> _handles;
};

}  // namespace kestrin::testing
