#pragma once

#include <rocksdb/status.h>

#include <string>

namespace kestrin::search::storage {

// Storage failures read as RocksDB's text for the status followed directly
// by the words of the step that failed ("txn put", "write batch", ...).
void checkStatus(const rocksdb::Status& status, const std::string& step);

[[noreturn]] void throwStatus(const rocksdb::Status& status, const std::string& step);

}  // namespace kestrin::search::storage
