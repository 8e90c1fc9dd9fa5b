/*
 * Gives tests raw access to a RocksDB database through one handle per column family. The
 * constructor opens the database with a list of family names and merge operators, and RocksDB
 * returns the handles in the order of that list. The other methods choose a family by its position
 * in the list, so positions and list must agree. Failures are reported through GoogleTest checks,
 * while a position past the last handle throws from at().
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

// The database of an on-disk store, opened directly while nothing else holds
// it, to look at or damage stored bytes.
class RawStore {
 public:
  // Positions in the list from indexFamilies(), where "default" takes position 0. A change to the
  // order there must be made here too.
  static constexpr size_t kCounters = 1;
  static constexpr size_t kTokenToDocs = 2;

  using Families = std::vector<std::pair<std::string, std::shared_ptr<rocksdb::MergeOperator>>>;

  // The families of an on-disk index.
  static Families indexFamilies() {
    // The stored data may hold merge operands that were never combined, and RocksDB can only
    // resolve those on reading with the family's merge operator.
    return {{"default", nullptr},
            {"counters", std::make_shared<search::IncrementCounter>()},
            {"token_to_docs", std::make_shared<search::AppendDocCounts>()}};
  }

  explicit RawStore(const std::string& path, const Families& families_used = indexFamilies()) {
    rocksdb::Options options;
    std::vector<rocksdb::ColumnFamilyDescriptor> families;
    for (const auto& [name, merge_operator] : families_used) {
      families.emplace_back(name, rocksdb::ColumnFamilyOptions());
      families.back().options.merge_operator = merge_operator;
    }
    rocksdb::DB* db = nullptr;
    // Opening for writing requires every column family present in the database to be listed, or
    // RocksDB refuses with an error status.
    auto status = rocksdb::DB::Open(options, path, families, &_handles, &db);
    EXPECT_TRUE(status.ok()) << status.ToString();
    _db.reset(db);
  }

  RawStore(const RawStore&) = delete;
  RawStore& operator=(const RawStore&) = delete;

  ~RawStore() {
    // Handles must be released while the database is still open. The _db member is destroyed only
    // after this body has run, which gives that order.
    for (auto* handle : _handles) {
      _db->DestroyColumnFamilyHandle(handle);
    }
  }

  void put(size_t family, const std::string& key, const std::string& value) {
    // ASSERT_TRUE returns from the function it stands in, so a failure ends this call but not the
    // test that made it.
    ASSERT_TRUE(_db->Put(rocksdb::WriteOptions(), _handles.at(family), key, value).ok());
  }

  void merge(size_t family, const std::string& key, const std::string& operand) {
    ASSERT_TRUE(_db->Merge(rocksdb::WriteOptions(), _handles.at(family), key, operand).ok());
  }

  void remove(size_t family, const std::string& key) {
    ASSERT_TRUE(_db->Delete(rocksdb::WriteOptions(), _handles.at(family), key).ok());
  }

  std::optional<std::string> get(size_t family, const std::string& key) {
    std::string value;
    auto status = _db->Get(rocksdb::ReadOptions(), _handles.at(family), key, &value);
    // A missing key gives nullopt, which keeps it distinct from a key stored with an empty value.
    if (status.IsNotFound()) {
      return std::nullopt;
    }
    EXPECT_TRUE(status.ok()) << status.ToString();
    return value;
  }

  rocksdb::DB& db() { return *_db; }
  rocksdb::ColumnFamilyHandle* family(size_t family) { return _handles.at(family); }

  std::vector<std::pair<std::string, std::string>> entries(size_t family) {
    std::vector<std::pair<std::string, std::string>> all;
    std::unique_ptr<rocksdb::Iterator> it(
        _db->NewIterator(rocksdb::ReadOptions(), _handles.at(family)));
    // Pairs come out in the family's key order, with merge operands already combined into values.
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
