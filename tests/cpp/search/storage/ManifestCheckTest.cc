/*
 * Builds a small OnDiskIdMap, expects its RocksDB files to pass checkManifestComplete, then cuts
 * the manifest and expects a Corruption status that names that file. The map has to be closed
 * before the check and the cut, which the inner block ensures. A folder without CURRENT, or no
 * folder at all, passes.
 */
#include "search/storage/ManifestCheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "search/TempDirectory.h"
#include "search/id_maps/OnDiskIdMap.h"

namespace kestrin::search::storage {
namespace {

std::filesystem::path manifestOf(const std::string& path) {
  std::ifstream current(path + "/CURRENT");
  std::string name;
  std::getline(current, name);
  return std::filesystem::path(path) / name;
}

TEST(ManifestCheck, RefusesAManifestCutInsideARecord) {
  testing::TempDirectory dir;
  const std::string path = dir.path("map");
  {
    OnDiskIdMap map(path, false, Database::Open::kCreate);
    for (uint64_t key = 0; key < 50; key++) {
      map.put(key, {key, key + 1});
    }
  }
  EXPECT_TRUE(checkManifestComplete(path).ok());
  const auto manifest = manifestOf(path);
  const auto size = std::filesystem::file_size(manifest);
  // One byte less leaves the last record incomplete while the earlier ones stay whole.
  std::filesystem::resize_file(manifest, size - 1);
  const auto status = checkManifestComplete(path);
  EXPECT_TRUE(status.IsCorruption()) << status.ToString();
  EXPECT_NE(status.ToString().find(manifest.string()), std::string::npos) << status.ToString();

  // What the open reports itself is left to it.
  std::filesystem::remove(path + "/CURRENT");
  EXPECT_TRUE(checkManifestComplete(path).ok());
  EXPECT_TRUE(checkManifestComplete(dir.path("missing")).ok());
}

}  // namespace
}  // namespace kestrin::search::storage
