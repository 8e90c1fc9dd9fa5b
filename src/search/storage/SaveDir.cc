/*
 * Resolves the metadata file's path and tests or prepares a save directory straight on the file
 * system, keeping no state between calls.
 */
#include "search/storage/SaveDir.h"

#include <filesystem>
#include <stdexcept>

namespace kestrin::search {

std::string metadataPath(const std::string& directory) {
  return (std::filesystem::path(directory) / kMetadataFile).string();
}

bool holdsMetadata(const std::string& directory) {
  // symlink_status does not follow links, so a link whose target is gone still counts as an entry.
  return std::filesystem::exists(std::filesystem::symlink_status(metadataPath(directory)));
}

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
