#pragma once

#include <rocksdb/status.h>

#include <string>

namespace kestrin::search::storage {

// Whether the database folder at `path` can take what a writable open of it
// writes: a new MANIFEST, OPTIONS file and log, the table that replaying its
// logs makes, and a flush at close. RocksDB meets a full or failing disk
// part-way through an open, after it has begun changing the folder, so the
// room is checked before: the free space against those sizes, then a small
// file written, synced and removed again. Not OK names what is missing.
rocksdb::Status checkRoomToWrite(const std::string& path);

}  // namespace kestrin::search::storage
