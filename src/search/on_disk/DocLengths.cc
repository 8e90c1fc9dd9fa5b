#include "search/on_disk/DocLengths.h"

#include <memory>
#include <stdexcept>

#include "search/on_disk/StoredBytes.h"
#include "search/storage/StorageStatus.h"

namespace kestrin::search {

using namespace stored_bytes;

DocLengths::DocLengths(rocksdb::DB& db, rocksdb::ColumnFamilyHandle* counters) {
  rocksdb::ReadOptions options;
  options.fill_cache = false;
  std::unique_ptr<rocksdb::Iterator> entries(db.NewIterator(options, counters));
  for (entries->Seek(kDocKeyPrefix); entries->Valid(); entries->Next()) {
    std::string_view key = entries->key().ToStringView();
    if (!key.starts_with(kDocKeyPrefix)) {
      break;
    }
    // No document key has another size, so no query would read this one.
    if (key.size() != kDocKeyBytes) {
      continue;
    }
    DocId id = decode<uint64_t>(key.substr(kDocKeyPrefix.size()));
    std::string_view value = entries->value().ToStringView();
    if (value.size() == sizeof(uint64_t)) {
      _lengths.emplace(id, decode<uint64_t>(value));
    } else {
      _corrupted.insert(id);
    }
  }
  storage::checkStatus(entries->status(), "iterate");
}

uint64_t DocLengths::at(DocId id) const {
  auto length = _lengths.find(id);
  if (length != _lengths.end()) {
    return length->second;
  }
  if (_corrupted.contains(id)) {
    throw std::invalid_argument("document length is corrupted");
  }
  storage::throwStatus(rocksdb::Status::NotFound(), "get");
}

}  // namespace kestrin::search
