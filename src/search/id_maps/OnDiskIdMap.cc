/*
 * Stores both directions of the map as packed 8-byte ids in two column families. put writes a
 * key's list and merges the key into the reverse list of each value, all in one batch; deleteValue
 * reads a reverse list and rewrites the key lists it names inside a transaction. Reads decode
 * whole lists and throw when a stored size cannot be right.
 */
#include "search/id_maps/OnDiskIdMap.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "search/id_maps/Append.h"
#include "search/storage/StorageStatus.h"
#include "search/storage/StoredIntegers.h"

namespace kestrin::search {

namespace {

using storage::checkStatus;
using storage::decode;
using storage::encode;
using storage::throwStatus;

constexpr size_t kIdBytes = sizeof(uint64_t);

// The order matters: keys() takes family 0 and valueToKeys() family 1. Append lets put extend a
// reverse list without reading it first.
std::vector<storage::Database::Family> families() {
  return {{"default", nullptr}, {"value_to_keys", std::make_shared<Append>()}};
}

// 24 bytes decode to three ids, 20 bytes throw with the caller's message, and no bytes give an
// empty list.
std::vector<uint64_t> decodeIds(std::string_view bytes, const char* corruption) {
  if (bytes.size() % kIdBytes != 0) {
    throw std::runtime_error(corruption);
  }
  std::vector<uint64_t> ids(bytes.size() / kIdBytes);
  for (size_t i = 0; i < ids.size(); i++) {
    ids[i] = decode<uint64_t>(bytes.substr(i * kIdBytes, kIdBytes));
  }
  return ids;
}

std::string encodeIds(const std::vector<uint64_t>& ids) {
  std::string bytes;
  bytes.reserve(ids.size() * kIdBytes);
  for (uint64_t id : ids) {
    bytes += encode(id);
  }
  return bytes;
}

}  // namespace

OnDiskIdMap::OnDiskIdMap(const std::string& save_path, bool read_only, storage::Database::Open mode)
    : _save_path(save_path), _database(save_path, families(), read_only, "open", mode) {}

std::vector<uint64_t> OnDiskIdMap::get(uint64_t key) const {
  std::string stored;
  checkStatus(_database.db()->Get(rocksdb::ReadOptions(), keys(), encode(key), &stored), "get");
  return decodeIds(stored, "Value corruption");
}

void OnDiskIdMap::put(uint64_t key, const std::vector<uint64_t>& values) {
  rocksdb::WriteBatch batch;
  std::string key_bytes = encode(key);
  checkStatus(batch.Put(keys(), key_bytes, encodeIds(values)), "add put to batch");
  for (uint64_t value : values) {
    checkStatus(batch.Merge(valueToKeys(), encode(value), key_bytes), "add merge to batch");
  }
  checkStatus(_database.db()->Write(rocksdb::WriteOptions(), &batch), "write batch");
}

std::vector<uint64_t> OnDiskIdMap::deleteValue(uint64_t value) {
  _database.checkWritable();
  auto transaction = _database.beginTransaction();
  std::string value_bytes = encode(value);
  std::string stored;
  auto status =
      transaction->GetForUpdate(rocksdb::ReadOptions(), valueToKeys(), value_bytes, &stored);
  if (status.IsNotFound()) {
    return {};
  }
  if (!status.ok()) {
    throwStatus(status, "txn get");
  }
  std::vector<uint64_t> emptied;
  for (uint64_t key : decodeIds(stored, "Data corruption")) {
    std::string key_bytes = encode(key);
    std::string list_bytes;
    // Reads through the transaction see its own earlier writes, so a key named twice in the
    // reverse list is found here already shortened, or gone.
    status = transaction->GetForUpdate(rocksdb::ReadOptions(), keys(), key_bytes, &list_bytes);
    if (status.IsNotFound()) {
      continue;
    }
    if (!status.ok()) {
      throwStatus(status, "txn get");
    }
    std::vector<uint64_t> list = decodeIds(list_bytes, "Data corruption");
    auto position = std::find(list.begin(), list.end(), value);
    // The last id fills the gap, so the order may change: taking 7 out of {3, 7, 9, 4} leaves {3,
    // 4, 9}.
    if (position != list.end()) {
      *position = list.back();
      list.pop_back();
    }
    if (list.empty()) {
      checkStatus(transaction->Delete(keys(), key_bytes), "txn delete");
      emptied.push_back(key);
    } else {
      checkStatus(transaction->Put(keys(), key_bytes, encodeIds(list)), "txn put");
    }
  }
  checkStatus(transaction->Delete(valueToKeys(), value_bytes), "txn delete");
  storage::Database::commit(*transaction);
  return emptied;
}

uint64_t OnDiskIdMap::maxKey() const {
  uint64_t max_key = 0;
  std::unique_ptr<rocksdb::Iterator> entries(
      _database.db()->NewIterator(rocksdb::ReadOptions(), keys()));
  // Visits every entry, so the result does not depend on how encoded keys sort.
  for (entries->SeekToFirst(); entries->Valid(); entries->Next()) {
    if (entries->key().size() != kIdBytes) {
      throw std::runtime_error("Key corruption");
    }
    max_key = std::max(max_key, decode<uint64_t>(entries->key().ToStringView()));
  }
  // An iterator also turns invalid on a read error, which would otherwise pass for the end of the
  // data.
  checkStatus(entries->status(), "iterate");
  return max_key;
}

void OnDiskIdMap::save(const std::string& path) const { _database.saveCopy(path, {}); }

}  // namespace kestrin::search
