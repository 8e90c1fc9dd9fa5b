#include "search/sharded/ShardedRetriever.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <unordered_map>

#include "archive/ArchiveTree.h"
#include "search/ShardLoop.h"
#include "search/TopKDocs.h"
#include "search/sharded/InMemoryFactory.h"
#include "search/sharded/OnDiskFactory.h"
#include "search/storage/SaveDir.h"
#include "search/storage/SavedRetriever.h"
#include "utils/parsing/Validation.h"

namespace kestrin::search {

namespace {

// A shard size of 0 would never let index make progress.
uint64_t validShardSize(uint64_t shard_size) {
  util::validateGreaterThanZero(shard_size, "shard_size");
  return shard_size;
}

RetrieverFactoryPtr factoryOfType(const std::string& type, const std::string& path,
                                  bool read_only) {
  if (type == InMemoryFactory::kType) {
    return std::make_shared<InMemoryFactory>();
  }
  if (type == OnDiskFactory::kType) {
    return std::make_shared<OnDiskFactory>(path, read_only);
  }
  throw std::invalid_argument("Invalid factory type: '" + type + "'.");
}

void writeShardedMetadata(const std::string& path, const std::string& type,
                          const IndexConfig& config, uint64_t shard_size) {
  auto metadata = ar::Map::make();
  metadata->set("type", ar::str(type));
  metadata->set("config", config.toArchive());
  metadata->set("shard_size", ar::u64(shard_size));
  writeMetadata(path, metadata);
}

// What the constructor can reopen: on-disk shards whose documents its
// tokenizer finds. Another shard size or weighting only changes how new
// documents are spread and how scores are weighed.
bool holdsReopenable(const ar::Archive& metadata, const IndexConfig& config) {
  return metadata.getAs<std::string>("type") == OnDiskFactory::kType &&
         sameTokenizer(IndexConfig::fromArchive(*metadata.get("config")), config);
}

}  // namespace

ShardedRetriever::ShardedRetriever(const IndexConfig& config,
                                   const std::optional<std::string>& save_path)
    : ShardedRetriever(made(config, save_path)) {}

ShardedRetriever::ShardedRetriever(Contents contents)
    : _factory(std::move(contents.factory)),
      _config(std::move(contents.config)),
      _shards(std::move(contents.shards)),
      _shard_size(contents.shard_size) {}

ShardedRetriever::Contents ShardedRetriever::made(const IndexConfig& config,
                                                  const std::optional<std::string>& save_path) {
  Contents contents{nullptr, config, {}, validShardSize(config.shard_size)};
  if (!save_path) {
    contents.factory = std::make_shared<InMemoryFactory>();
  } else {
    checkSaveDir(*save_path);
    SavedRetriever saved = savedRetriever(*save_path);
    bool reopened = false;
    if (saved.kind != SavedKind::kNone) {
      // Reopened with every shard: reopening shard 0 alone would hide the
      // documents of the others. Under another tokenizer the stored
      // documents could not be found.
      if (saved.kind != SavedKind::kShardedRetriever) {
        refuseSavedRetriever(*save_path, saved.kind, /* other_configuration= */ false);
      }
      if (!holdsReopenable(*saved.metadata, config)) {
        refuseSavedRetriever(*save_path, saved.kind, /* other_configuration= */ true);
      }
      reopened = !holdsOnlyMetadata(*save_path);
    }
    contents.factory = std::make_shared<OnDiskFactory>(*save_path, /* read_only= */ false);
    if (reopened) {
      // Every shard is checked read-only before any is opened for writing,
      // then each takes the new configuration, as the new metadata does.
      loaded(*save_path, /* read_only= */ true);
      for (uint64_t n = 0; std::filesystem::exists(shardPath(*save_path, n)); n++) {
        contents.shards.push_back(contents.factory->create(config, n));
      }
      writeShardedMetadata(*save_path, contents.factory->type(), config, contents.shard_size);
      return contents;
    }
    writeShardedMetadata(*save_path, contents.factory->type(), config, contents.shard_size);
  }
  contents.shards.push_back(contents.factory->create(config, 0));
  return contents;
}

std::shared_ptr<ShardedRetriever> ShardedRetriever::load(const std::string& path, bool read_only) {
  return std::shared_ptr<ShardedRetriever>(new ShardedRetriever(loaded(path, read_only)));
}

ShardedRetriever::Contents ShardedRetriever::loaded(const std::string& path, bool read_only) {
  ar::ArchivePtr metadata = readMetadata(path);
  auto shard_size = validShardSize(metadata->getAs<uint64_t>("shard_size"));
  IndexConfig config = IndexConfig::fromArchive(*metadata->get("config"));
  const auto& type = metadata->getAs<std::string>("type");
  // Each on-disk shard refuses its own damage before it writes, but a later
  // shard's refusal would come after earlier ones had been opened for
  // writing; checking them all read-only first keeps a refused folder whole.
  if (type == OnDiskFactory::kType && !read_only) {
    loaded(path, /* read_only= */ true);
  }
  Contents contents{factoryOfType(type, path, read_only), std::move(config), {}, shard_size};
  for (uint64_t n = 0; std::filesystem::exists(shardPath(path, n)); n++) {
    contents.shards.push_back(contents.factory->load(shardPath(path, n)));
  }
  if (contents.shards.empty()) {
    throw std::invalid_argument("No shards found, db is in invalid state.");
  }
  return contents;
}

void ShardedRetriever::index(const std::vector<DocId>& ids, const std::vector<std::string>& docs) {
  checkIdsMatchDocs(ids.size(), docs.size());
  // Read-only shards take nothing, so the first chunk is refused, whatever
  // its ids, by its shard as a lone read-only index refuses it, or by the
  // factory that cannot make its shard.
  if (_factory->writable()) {
    refuseHeldIds(ids);
  }
  size_t position = 0;
  while (position < ids.size()) {
    if (_shards.back()->size() >= _shard_size) {
      _shards.push_back(_factory->create(_config, _shards.size()));
    }
    size_t chunk = std::min<uint64_t>(ids.size() - position, _shard_size - _shards.back()->size());
    auto begin = static_cast<std::ptrdiff_t>(position);
    auto end = static_cast<std::ptrdiff_t>(position + chunk);
    _shards.back()->index(std::vector<DocId>(ids.begin() + begin, ids.begin() + end),
                          std::vector<std::string>(docs.begin() + begin, docs.begin() + end));
    position += chunk;
  }
}

void ShardedRetriever::refuseHeldIds(const std::vector<DocId>& ids) const {
  // Each shard refuses only the ids it holds itself, and a call's chunks go
  // to different shards, so an id held by another shard, or repeated in
  // another chunk, would be stored twice and returned twice. A repeat within
  // one chunk is that chunk's shard's to refuse.
  const uint64_t room =
      _shards.back()->size() >= _shard_size ? _shard_size : _shard_size - _shards.back()->size();
  std::unordered_map<DocId, uint64_t> chunk_of;
  for (size_t i = 0; i < ids.size(); i++) {
    const uint64_t chunk = i < room ? 0 : 1 + (i - room) / _shard_size;
    const auto [first, inserted] = chunk_of.emplace(ids[i], chunk);
    if (inserted ? !contains(ids[i]) : first->second == chunk) {
      continue;
    }
    const char* held = _factory->type() == InMemoryFactory::kType ? " is already in InvertedIndex."
                                                                  : " is already indexed.";
    throw std::runtime_error("Document with id " + std::to_string(ids[i]) + held);
  }
}

void ShardedRetriever::update(const std::vector<DocId>& ids,
                              const std::vector<std::string>& texts) {
  checkIdsMatchDocs(ids.size(), texts.size());
  for (const auto& shard : _shards) {
    shard->update(ids, texts);
  }
}

template <class ShardResults>
std::vector<DocScore> ShardedRetriever::merged(uint32_t k, bool parallelize,
                                               ShardResults&& shard_results) const {
  std::vector<std::vector<DocScore>> per_shard(_shards.size());
  forEachShard(_shards.size(), parallelize,
               [&](size_t i) { per_shard[i] = shard_results(*_shards[i]); });
  TopKHeap top(k, TopKHeap::Ties::kHeapSorted);
  for (const auto& results : per_shard) {
    for (const auto& [doc, score] : results) {
      top.offer(doc, score);
    }
  }
  return top.takeSorted();
}

std::vector<DocScore> ShardedRetriever::query(const std::string& query, uint32_t k,
                                              bool parallelize) const {
  if (_shards.size() == 1) {
    return _shards.front()->query(query, k, parallelize);
  }
  return merged(k, parallelize,
                [&](const Retriever& shard) { return shard.query(query, k, false); });
}

std::vector<DocScore> ShardedRetriever::rank(const std::string& query,
                                             const std::unordered_set<DocId>& candidates,
                                             uint32_t k, bool parallelize) const {
  if (_shards.size() == 1) {
    return _shards.front()->rank(query, candidates, k, parallelize);
  }
  return merged(k, parallelize,
                [&](const Retriever& shard) { return shard.rank(query, candidates, k, false); });
}

void ShardedRetriever::prune() {
  for (const auto& shard : _shards) {
    shard->prune();
  }
}

void ShardedRetriever::remove(const std::vector<DocId>& ids) {
  // Each shard receives the ids it holds, and the first, which removes
  // first, also those no shard holds: an on-disk shard refuses them as a
  // lone index would, before any shard has removed anything, and an
  // in-memory one ignores them. Read-only shards are asked with no ids too,
  // so that the first refuses as a lone read-only index does.
  std::vector<std::vector<DocId>> held(_shards.size());
  for (DocId id : ids) {
    bool anywhere = false;
    for (size_t i = 0; i < _shards.size(); i++) {
      if (_shards[i]->contains(id)) {
        held[i].push_back(id);
        anywhere = true;
      }
    }
    if (!anywhere) {
      held.front().push_back(id);
    }
  }
  for (size_t i = 0; i < _shards.size(); i++) {
    if (!held[i].empty() || !_factory->writable()) {
      _shards[i]->remove(held[i]);
    }
  }
}

bool ShardedRetriever::contains(DocId id) const {
  return std::any_of(_shards.begin(), _shards.end(),
                     [id](const RetrieverPtr& shard) { return shard->contains(id); });
}

uint64_t ShardedRetriever::size() const {
  uint64_t total = 0;
  for (const auto& shard : _shards) {
    total += shard->size();
  }
  return total;
}

void ShardedRetriever::save(const std::string& path) const {
  for (size_t i = 0; i < _shards.size(); i++) {
    _shards[i]->save(shardPath(path, i));
  }
  writeShardedMetadata(path, _factory->type(), _config, _shard_size);
}

}  // namespace kestrin::search
