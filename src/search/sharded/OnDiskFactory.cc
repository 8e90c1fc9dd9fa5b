/*
 * Creates shards at numbered paths under the save path, whereas loading takes the shard's whole
 * path.
 */
#include "search/sharded/OnDiskFactory.h"

#include <filesystem>
#include <stdexcept>

#include "search/on_disk/OnDiskIndex.h"

namespace kestrin::search {

RetrieverPtr OnDiskFactory::create(const IndexConfig& config, uint64_t shard_number) {
  if (_read_only) {
    throw std::invalid_argument("Cannot create new shards in read only mode.");
  }
  // Where the shard already exists, this reopens it with its documents under the new
  // configuration.
  return std::make_shared<OnDiskIndex>(shardPath(_save_path, shard_number), config,
                                       /* read_only= */ false, /* write_metadata= */ true);
}

RetrieverPtr OnDiskFactory::load(const std::string& path) {
  return OnDiskIndex::load(path, _read_only);
}

std::string shardPath(const std::string& directory, uint64_t shard_number) {
  // Loading counts up from shard_0 and stops at the first missing path.
  return (std::filesystem::path(directory) / ("shard_" + std::to_string(shard_number))).string();
}

}  // namespace kestrin::search
