#include "search/storage/Database.h"

#include <rocksdb/utilities/checkpoint.h>

#include <unistd.h>
#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <stdexcept>

#include "search/storage/ManifestCheck.h"
#include "search/storage/RoomToWrite.h"
#include "search/storage/StorageStatus.h"

namespace kestrin::search::storage {

namespace fs = std::filesystem;

namespace {

// A fresh name beside the database folder, on its file system, for a
// checkpoint that is removed again: its tables are hard links there.
fs::path checkpointPath(const std::string& database) {
  static std::atomic<uint64_t> counter = 0;
  fs::path folder = fs::path(database).lexically_normal();
  if (folder.filename().empty()) {
    folder = folder.parent_path();
  }
  return folder.parent_path() / ("." + folder.filename().string() + ".checkpoint-" +
                                 std::to_string(getpid()) + "-" + std::to_string(counter++));
}

// RocksDB's info log. Its own file logger aborts the process on the first
// write after a failed one (a full disk), and it renames and starts a log
// file at every open, so that even a refused open would change the folder.
class DiscardingLogger final : public rocksdb::Logger {
 public:
  using rocksdb::Logger::Logv;
  void Logv(const char* /* format */, va_list /* arguments */) final {}
};

rocksdb::Options baseOptions() {
  rocksdb::Options options;
  options.info_log = std::make_shared<DiscardingLogger>();
  // A torn last record is a write that a crash cut short and is dropped; a
  // record that fails its checksum anywhere is damage, and refused, where
  // the default would silently drop it and every record after it.
  options.wal_recovery_mode = rocksdb::WALRecoveryMode::kTolerateCorruptedTailRecords;
  return options;
}

}  // namespace

Database::Database(const std::string& path, const std::vector<Family>& families, bool read_only,
                   const std::string& open_step, Open mode)
    : _path(path) {
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  for (const auto& [name, merge_operator] : families) {
    rocksdb::ColumnFamilyOptions family_options;
    family_options.merge_operator = merge_operator;
    descriptors.emplace_back(name, family_options);
  }
  rocksdb::Options options = baseOptions();
  if (mode == Open::kCreate) {
    options.create_if_missing = true;
    options.create_missing_column_families = true;
    checkStatus(open(options, descriptors, read_only, families.size()), open_step);
    return;
  }
  options.create_if_missing = false;
  options.create_missing_column_families = false;
  options.paranoid_checks = true;
  try {
    // The check opens read-only, so it leaves every file of the folder as it
    // was; reading every block is the price of refusing a damaged file at
    // load rather than in some later query or write.
    checkStatus(checkManifestComplete(path), open_step);
    checkStatus(open(options, descriptors, /* read_only= */ true, families.size()), open_step);
    checkStatus(_db->VerifyChecksum(), open_step);
    if (read_only) {
      return;
    }
    close();
    checkStatus(checkRoomToWrite(path), open_step);
    checkStatus(open(options, descriptors, /* read_only= */ false, families.size()), open_step);
  } catch (...) {
    close();
    throw;
  }
}

rocksdb::Status Database::open(const rocksdb::Options& options,
                               const std::vector<rocksdb::ColumnFamilyDescriptor>& descriptors,
                               bool read_only, size_t expected_families) {
  rocksdb::Status status;
  if (read_only) {
    status = rocksdb::DB::OpenForReadOnly(options, _path, descriptors, &_handles, &_db,
                                          /* error_if_wal_file_exists= */ false);
  } else {
    status = rocksdb::TransactionDB::Open(options, rocksdb::TransactionDBOptions(), _path,
                                          descriptors, &_handles, &_transaction_db);
    _db = _transaction_db;
  }
  if (status.ok() && _handles.size() != expected_families) {
    size_t received = _handles.size();
    close();
    throw std::runtime_error("Expected " + std::to_string(expected_families) +
                             " handles to be created. Received " + std::to_string(received) +
                             " handles.");
  }
  return status;
}

Database::~Database() { close(); }

void Database::close() {
  if (_transaction_db != nullptr && !_handles.empty()) {
    // Every completed write then lives in the tables and none in the log
    // alone, whose damage RocksDB cannot always tell from a crash's torn
    // tail. A failed flush (a full disk) leaves the writes in the log, to be
    // replayed at the next open.
    _db->Flush(rocksdb::FlushOptions(), _handles).PermitUncheckedError();
  }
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
  constexpr auto kCopyOptions = fs::copy_options::recursive;
  if (readOnly()) {
    // Nothing writes to a read-only database, so its live files are stable.
    fs::copy(_path, destination, kCopyOptions);
    return;
  }
  fs::path checkpoint_dir = checkpointPath(_path);
  try {
    rocksdb::Checkpoint* raw_checkpoint = nullptr;
    checkStatus(rocksdb::Checkpoint::Create(_db, &raw_checkpoint), "checkpoint");
    std::unique_ptr<rocksdb::Checkpoint> checkpoint(raw_checkpoint);
    checkStatus(checkpoint->CreateCheckpoint(checkpoint_dir.string()), "checkpoint");
    for (const auto& name : extra_files) {
      fs::copy(fs::path(_path) / name, checkpoint_dir / name);
    }
    fs::copy(checkpoint_dir, destination, kCopyOptions);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(checkpoint_dir, ignored);
    throw;
  }
  fs::remove_all(checkpoint_dir);
}

}  // namespace kestrin::search::storage
