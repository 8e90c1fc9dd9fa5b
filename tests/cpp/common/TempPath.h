#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace kestrin::testing {

// A file path under the temporary directory, removed with the object.
class TempPath {
 public:
  explicit TempPath(const std::string& name)
      : _path(std::filesystem::temp_directory_path() /
              ("kestrin_" + std::to_string(::getpid()) + "_" + name)) {}
  ~TempPath() { std::filesystem::remove(_path); }
  std::string str() const { return _path.string(); }

 private:
  std::filesystem::path _path;
};

}  // namespace kestrin::testing
