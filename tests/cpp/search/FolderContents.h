#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace kestrin::testing {

// Every entry under `root` by its relative path, with a file's bytes (an
// empty text for a directory), to show that a refused call left a folder
// exactly as it was.
inline std::map<std::string, std::string> folderContents(const std::string& root) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string bytes;
    if (entry.is_regular_file()) {
      std::ifstream file(entry.path(), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(file), {});
    }
    contents[std::filesystem::relative(entry.path(), root).string()] = bytes;
  }
  return contents;
}

}  // namespace kestrin::testing
