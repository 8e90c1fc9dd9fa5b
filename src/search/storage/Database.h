#pragma once

#include <rocksdb/db.h>
#include <rocksdb/merge_operator.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include <memory>
#include <string>
#include <vector>

namespace kestrin::search::storage {

// One RocksDB database with named column families, open from construction
// to destruction: writable as a pessimistic transactional database, or
// read-only.
class Database {
 public:
  struct Family {
    std::string name;
    std::shared_ptr<rocksdb::MergeOperator> merge_operator;
  };

  // kCreate makes whatever is missing: a new database, or new families. An
  // existing database is loaded with kExisting, which creates nothing and
  // first checks every file read-only, so a missing or damaged database is
  // refused before RocksDB writes to the folder or deletes files it no
  // longer finds referenced.
  enum class Open { kCreate, kExisting };

  // A failed open is reported with `open_step` as its step words. A writable
  // kExisting open first makes sure the disk has room for what RocksDB
  // writes at open, so that a full or failing disk refuses it unchanged.
  Database(const std::string& path, const std::vector<Family>& families, bool read_only,
           const std::string& open_step, Open mode);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  ~Database();

  rocksdb::DB* db() const { return _db; }
  rocksdb::ColumnFamilyHandle* family(size_t i) const { return _handles.at(i); }
  bool readOnly() const { return _transaction_db == nullptr; }

  // Refuses any change in read-only mode with std::invalid_argument.
  void checkWritable() const;

  // A transaction on the writable database; destroyed uncommitted, its
  // writes are discarded and its locks released.
  std::unique_ptr<rocksdb::Transaction> beginTransaction() const;

  // Commits, reporting a failure as "txn commit".
  static void commit(rocksdb::Transaction& transaction);

  // Copies a consistent snapshot of the database, and the named files beside
  // it, into `destination` with the file system's default copy rules: a
  // missing destination folder is made (its parents are not), and a file of
  // the same name already there makes the copy fail. A writable database
  // keeps flushing and compacting during the copy, so its files are taken
  // from a checkpoint beside it, which flushes what lives in the log alone.
  void saveCopy(const std::string& destination, const std::vector<std::string>& extra_files) const;

 private:
  rocksdb::Status open(const rocksdb::Options& options,
                       const std::vector<rocksdb::ColumnFamilyDescriptor>& descriptors,
                       bool read_only, size_t expected_families);
  void close();

  std::string _path;
  rocksdb::DB* _db = nullptr;
  rocksdb::TransactionDB* _transaction_db = nullptr;
  std::vector<rocksdb::ColumnFamilyHandle*> _handles;
};

}  // namespace kestrin::search::storage
