#include "search/storage/SaveDir.h"

#include <filesystem>
#include <stdexcept>

namespace kestrin::search {

void checkSaveDir(const std::string& path) {
  if (!std::filesystem::exists(path)) {
    std::filesystem::create_directories(path);
    return;
  }
  if (!std::filesystem::is_directory(path)) {
    throw std::invalid_argument("Invalid save_path='" + path +
                                "'. It must be a directory or not exist and cannot be a file.");
  }
}

}  // namespace kestrin::search
