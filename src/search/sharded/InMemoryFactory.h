#pragma once

#include "search/sharded/RetrieverFactory.h"

namespace kestrin::search {

// In-memory indexes, saved as one file each.
class InMemoryFactory final : public RetrieverFactory {
 public:
  static constexpr const char* kType = "in-memory";

  RetrieverPtr create(const IndexConfig& config, uint64_t shard_number) final;

  RetrieverPtr load(const std::string& path) final;

  std::string type() const final { return kType; }
};

}  // namespace kestrin::search
