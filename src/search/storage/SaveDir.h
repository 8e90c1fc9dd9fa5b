#pragma once

#include <string>

namespace kestrin::search {

// The file beside its stores in which every saved retriever keeps what it is.
constexpr const char* kMetadataFile = "metadata";

// `directory`'s metadata file.
std::string metadataPath(const std::string& directory);

// Whether the directory holds an entry named as the metadata file, a
// dangling link included: none is a new retriever's to replace.
bool holdsMetadata(const std::string& directory);

// Creates a missing save directory with its parents; refuses a path that
// names anything but a directory.
void checkSaveDir(const std::string& path);

// Refuses, with std::invalid_argument, a directory that holdsMetadata,
// whatever the file says: a new retriever made over a saved one
// would hide or overwrite what is stored there. `kind` and `loader` name
// what the directory holds and the call that opens it.
void checkNoSavedRetriever(const std::string& directory, const std::string& kind,
                           const std::string& loader);

}  // namespace kestrin::search
