#include "search/storage/Database.h"

#include <rocksdb/utilities/checkpoint.h>

#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "search/storage/SaveDir.h"
#include "search/storage/StorageStatus.h"

namespace kestrin::search::storage {

namespace fs = std::filesystem;

namespace {

// A fresh name inside `directory` for a checkpoint that is removed again.
fs::path checkpointPath(const std::string& directory) {
  static std::atomic<uint64_t> counter = 0;
  return fs::path(directory) /
         (".checkpoint-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
}

}  // namespace

Database::Database(const std::string& path, const std::vector<Family>& families, bool read_only,
                   const std::string& open_step)
    : _path(path) {
  rocksdb::Options options;
  options.create_if_missing = true;
  options.create_missing_column_families = true;
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  for (const auto& [name, merge_operator] : families) {
    rocksdb::ColumnFamilyOptions family_options;
    family_options.merge_operator = merge_operator;
    descriptors.emplace_back(name, family_options);
  }
  if (read_only) {
    checkStatus(rocksdb::DB::OpenForReadOnly(options, path, descriptors, &_handles, &_db,
                                             /* error_if_wal_file_exists= */ false),
                open_step);
  } else {
    checkStatus(rocksdb::TransactionDB::Open(options, rocksdb::TransactionDBOptions(), path,
                                             descriptors, &_handles, &_transaction_db),
                open_step);
    _db = _transaction_db;
  }
  if (_handles.size() != families.size()) {
    size_t received = _handles.size();
    close();
    throw std::runtime_error("Expected " + std::to_string(families.size()) +
                             " handles to be created. Received " + std::to_string(received) +
                             " handles.");
  }
}

Database::~Database() { close(); }

void Database::close() {
  for (auto* handle : _handles) {
    _db->DestroyColumnFamilyHandle(handle);
  }
  _handles.clear();
  if (_db != nullptr) {
    // A failed close leaves nothing to recover here; the files stay valid.
    _db->Close().PermitUncheckedError();
    delete _db;
    _db = nullptr;
    _transaction_db = nullptr;
  }
}

void Database::checkWritable() const {
  if (readOnly()) {
    throw std::invalid_argument("This operation is not supported in read only mode");
  }
}

std::unique_ptr<rocksdb::Transaction> Database::beginTransaction() const {
  return std::unique_ptr<rocksdb::Transaction>(
      _transaction_db->BeginTransaction(rocksdb::WriteOptions()));
}

void Database::commit(rocksdb::Transaction& transaction) {
  checkStatus(transaction.Commit(), "txn commit");
}

void Database::saveCopy(const std::string& destination,
                        const std::vector<std::string>& extra_files) const {
  checkSaveDir(destination);
  if (readOnly()) {
    // Nothing writes to a read-only database, so its live files are stable.
    fs::copy(_path, destination, fs::copy_options::recursive);
    return;
  }
  fs::path checkpoint_dir = checkpointPath(destination);
  try {
    rocksdb::Checkpoint* raw_checkpoint = nullptr;
    checkStatus(rocksdb::Checkpoint::Create(_db, &raw_checkpoint), "checkpoint");
    std::unique_ptr<rocksdb::Checkpoint> checkpoint(raw_checkpoint);
    checkStatus(checkpoint->CreateCheckpoint(checkpoint_dir.string()), "checkpoint");
    for (const auto& name : extra_files) {
      fs::copy(fs::path(_path) / name, checkpoint_dir / name);
    }
    for (const auto& entry : fs::directory_iterator(checkpoint_dir)) {
      fs::copy(entry.path(), fs::path(destination) / entry.path().filename(),
               fs::copy_options::recursive);
    }
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(checkpoint_dir, ignored);
    throw;
  }
  fs::remove_all(checkpoint_dir);
}

}  // namespace kestrin::search::storage
