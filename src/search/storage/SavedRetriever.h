#pragma once

#include <string>

#include "archive/Archive.h"

namespace kestrin::search {

// The kinds of retriever whose metadata file a directory can hold, told
// apart by the keys only that kind writes.
enum class SavedKind { kNone, kOnDiskIndex, kShardedRetriever, kFinetunableRetriever, kOther };

struct SavedRetriever {
  SavedKind kind = SavedKind::kNone;
  // The metadata tree; null for kNone.
  ar::ArchivePtr metadata;
};

// A directory's metadata tree, failing as opening or reading it fails.
ar::ArchivePtr readMetadata(const std::string& directory);

// Writes `metadata` as the directory's metadata file, replacing any there
// whole (util::writeFile), so a killed write leaves the old one.
void writeMetadata(const std::string& directory, const ar::ArchivePtr& metadata);

// What `directory` holds: kNone without a metadata file. A metadata file
// that cannot be read fails as reading it does, so that it is never taken
// for none and replaced.
SavedRetriever savedRetriever(const std::string& directory);

// Whether the directory holds its metadata file and nothing else, as a
// constructor stopped between writing the metadata and making its stores
// leaves it: there is nothing there to reopen.
bool holdsOnlyMetadata(const std::string& directory);

// Refuses, with std::invalid_argument, a directory that holds `held`:
// "The directory '<directory>' already holds <kind>[ with another
// configuration]; open it with <the Python call that opens it>, or choose
// a new directory." A kind that Python cannot open names no call.
[[noreturn]] void refuseSavedRetriever(const std::string& directory, SavedKind held,
                                       bool other_configuration);

}  // namespace kestrin::search
