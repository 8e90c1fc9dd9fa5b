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

}  // namespace kestrin::search
