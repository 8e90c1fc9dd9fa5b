/*
 * Turns any RocksDB status that is not OK into a std::runtime_error, appending the step without a
 * separator.
 */
#include "search/storage/StorageStatus.h"

#include <stdexcept>

namespace kestrin::search::storage {

void checkStatus(const rocksdb::Status& status, const std::string& step) {
  if (!status.ok()) {
    throwStatus(status, step);
  }
}

void throwStatus(const rocksdb::Status& status, const std::string& step) {
  throw std::runtime_error(status.ToString() + step);
}

}  // namespace kestrin::search::storage
