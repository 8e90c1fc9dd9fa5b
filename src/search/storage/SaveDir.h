#pragma once

#include <string>

namespace kestrin::search {

// Creates a missing save directory with its parents; refuses a path that
// names anything but a directory.
void checkSaveDir(const std::string& path);

}  // namespace kestrin::search
