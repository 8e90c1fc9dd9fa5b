#pragma once

#include <rocksdb/status.h>

#include <string>

namespace kestrin::search::storage {

// Whether the MANIFEST that CURRENT names ends where a record ends. RocksDB
// takes a MANIFEST cut inside a record for a torn last write and recovers an
// older state without it, so a loaded folder would silently lose the files
// the cut records added (and a writable open then deletes them). Its own
// writes put each record down in one call, so a cut record means damage.
// A missing CURRENT or MANIFEST is left to the open, which reports it.
rocksdb::Status checkManifestComplete(const std::string& path);

}  // namespace kestrin::search::storage
