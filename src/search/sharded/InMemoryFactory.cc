/*
 * Makes and reloads shards as InvertedIndex objects; the shard number goes unused, as creation
 * involves no path.
 */
#include "search/sharded/InMemoryFactory.h"

#include "search/InvertedIndex.h"

namespace kestrin::search {

RetrieverPtr InMemoryFactory::create(const IndexConfig& config, uint64_t shard_number) {
  return std::make_shared<InvertedIndex>(config);
}

RetrieverPtr InMemoryFactory::load(const std::string& path) { return InvertedIndex::load(path); }

}  // namespace kestrin::search
