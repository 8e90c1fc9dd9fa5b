#include "search/on_disk/DocLengths.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "search/on_disk/StoredBytes.h"
#include "search/storage/StorageStatus.h"

namespace kestrin::search {

using namespace stored_bytes;

DocLengths::DocLengths(rocksdb::DB& db, rocksdb::ColumnFamilyHandle* counters)
    : _db(db), _counters(counters) {
  rocksdb::ReadOptions options;
  options.fill_cache = false;
  std::unique_ptr<rocksdb::Iterator> entries(db.NewIterator(options, counters));
  // A length the store cannot give (a failing merge, say) ends the listing
  // early: those not listed are read when a query needs them.
  for (entries->Seek(kDocKeyPrefix); entries->Valid(); entries->Next()) {
    std::string_view key = entries->key().ToStringView();
    if (!key.starts_with(kDocKeyPrefix)) {
      break;
    }
    std::string_view value = entries->value().ToStringView();
    if (key.size() == kDocKeyBytes && value.size() == sizeof(uint64_t)) {
      _lengths.emplace(decode<uint64_t>(key.substr(kDocKeyPrefix.size())), decode<uint64_t>(value));
    }
  }
}

uint64_t DocLengths::at(DocId id) const {
  auto length = _lengths.find(id);
  return length != _lengths.end() ? length->second : read(id);
}

uint64_t DocLengths::read(DocId id) const {
  std::string value;
  storage::checkStatus(_db.Get(rocksdb::ReadOptions(), _counters, docKey(id), &value), "get");
  if (value.size() != sizeof(uint64_t)) {
    throw std::invalid_argument("document length is corrupted");
  }
  return decode<uint64_t>(value);
}

}  // namespace kestrin::search
