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

void checkNoSavedRetriever(const std::string& directory, const std::string& kind,
                           const std::string& loader) {
  // Any entry of that name counts, a dangling link included: none is ours to
  // replace.
  auto metadata = std::filesystem::symlink_status(std::filesystem::path(directory) / "metadata");
  if (std::filesystem::exists(metadata)) {
    throw std::invalid_argument("The directory '" + directory + "' already holds " + kind +
                                "; open it with " + loader + ", or choose a new directory.");
  }
}

}  // namespace kestrin::search
