#pragma once

#include <string>

#include "search/sharded/RetrieverFactory.h"

namespace kestrin::search {

// On-disk indexes in the directories "shard_<n>" of one directory.
class OnDiskFactory final : public RetrieverFactory {
 public:
  static constexpr const char* kType = "on-disk";

  OnDiskFactory(std::string save_path, bool read_only)
      : _save_path(std::move(save_path)), _read_only(read_only) {}

  RetrieverPtr create(const IndexConfig& config, uint64_t shard_number) final;

  RetrieverPtr load(const std::string& path) final;

  std::string type() const final { return kType; }

  bool writable() const final { return !_read_only; }

 private:
  std::string _save_path;
  bool _read_only;
};

// The entry of shard `shard_number` inside a sharded retriever's directory.
std::string shardPath(const std::string& directory, uint64_t shard_number);

}  // namespace kestrin::search
