#pragma once

#include <string>

namespace kestrin::search {

// Creates a missing save directory with its parents; refuses a path that
// names anything but a directory.
void checkSaveDir(const std::string& path);

// Refuses, with std::invalid_argument, a directory that already holds a
// "metadata" file, whatever it says: a new retriever made over a saved one
// would hide or overwrite what is stored there. `kind` and `loader` name
// what the directory holds and the call that opens it.
void checkNoSavedRetriever(const std::string& directory, const std::string& kind,
                           const std::string& loader);

}  // namespace kestrin::search
