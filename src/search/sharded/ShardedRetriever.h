#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "search/IndexConfig.h"
#include "search/Retriever.h"
#include "search/sharded/RetrieverFactory.h"

namespace kestrin::search {

// Documents spread over shards of at most shard_size each; new documents go
// into the last shard, and a full last shard makes the factory open the
// next one. Queries merge the shards' top k.
class ShardedRetriever final : public Retriever {
 public:
  static constexpr const char* kType = "sharded-retriever";

  // With a save path the shards are on-disk indexes under it (its metadata
  // written at once); without one they live in memory. A directory that
  // already holds a sharded retriever of on-disk shards with the same
  // tokenizer is reopened, every shard with its documents, checked as load
  // checks them, and takes this configuration and shard size; one with
  // another tokenizer, or holding another kind of retriever, is refused,
  // leaving its files as they were.
  explicit ShardedRetriever(const IndexConfig& config,
                            const std::optional<std::string>& save_path = std::nullopt);

  // Reads the shards "shard_0", "shard_1", ... up to the first gap.
  static std::shared_ptr<ShardedRetriever> load(const std::string& path, bool read_only);

  // An id that any shard holds, or that the call repeats in chunks bound for
  // different shards, is refused before any shard is touched, with the
  // message of its shards' kind. Read-only shards refuse every call that
  // has ids, as a lone read-only index does.
  void index(const std::vector<DocId>& ids, const std::vector<std::string>& docs) final;

  // Every shard adds the texts of the ids it holds.
  void update(const std::vector<DocId>& ids, const std::vector<std::string>& texts) final;

  std::vector<DocScore> query(const std::string& query, uint32_t k, bool parallelize) const final;

  std::vector<DocScore> rank(const std::string& query, const std::unordered_set<DocId>& candidates,
                             uint32_t k, bool parallelize) const final;

  void prune() final;

  // Each shard receives the ids it holds: an on-disk shard refuses the ids
  // it does not hold. An id that no shard holds is refused, before any
  // shard removes, by on-disk shards and ignored by in-memory ones.
  // Read-only shards refuse every call, one with no ids too.
  void remove(const std::vector<DocId>& ids) final;

  bool contains(DocId id) const final;

  uint64_t size() const final;

  // The shards as "shard_<i>" under `path`, then the metadata.
  void save(const std::string& path) const final;

  std::string type() const final { return kType; }

  size_t numShards() const { return _shards.size(); }
  const RetrieverPtr& shard(size_t i) const { return _shards.at(i); }

 private:
  struct Contents {
    RetrieverFactoryPtr factory;
    IndexConfig config;
    std::vector<RetrieverPtr> shards;
    uint64_t shard_size;
  };

  explicit ShardedRetriever(Contents contents);

  static Contents made(const IndexConfig& config, const std::optional<std::string>& save_path);
  static Contents loaded(const std::string& path, bool read_only);

  void refuseHeldIds(const std::vector<DocId>& ids) const;

  template <class ShardResults>
  std::vector<DocScore> merged(uint32_t k, bool parallelize, ShardResults&& shard_results) const;

  RetrieverFactoryPtr _factory;
  IndexConfig _config;
  std::vector<RetrieverPtr> _shards;
  uint64_t _shard_size;
};

}  // namespace kestrin::search
