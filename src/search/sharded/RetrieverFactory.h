#pragma once

#include <cstdint>
#include <string>

#include "search/IndexConfig.h"
#include "search/Retriever.h"

namespace kestrin::search {

// Makes and reloads the shards of a sharded retriever.
class RetrieverFactory {
 public:
  virtual RetrieverPtr create(const IndexConfig& config, uint64_t shard_number) = 0;

  virtual RetrieverPtr load(const std::string& path) = 0;

  // The name the sharded retriever writes into its metadata.
  virtual std::string type() const = 0;

  // Whether the shards it makes and loads take writes: read-only ones
  // refuse every write themselves, and no shard can be made.
  virtual bool writable() const { return true; }

  virtual ~RetrieverFactory() = default;
};

using RetrieverFactoryPtr = std::shared_ptr<RetrieverFactory>;

}  // namespace kestrin::search
