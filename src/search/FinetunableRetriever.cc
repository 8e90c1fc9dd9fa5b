/*
 * Joins a document index, an index of example queries and a map from query ids to documents into
 * one retriever. The parts are built by newParts, loadedParts or loadFromStream and handed to the
 * private constructor, which also decides where query ids start. Learning writes the id map first,
 * then the query index, and the document index only while few examples are stored. Answering
 * starts from the document index and goes on to mixed once there are enough examples. Both
 * newParts and save write the metadata after the parts it describes.
 */
#include "search/FinetunableRetriever.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "archive/ArchiveTree.h"
#include "search/TopKDocs.h"
#include "search/id_maps/InMemoryIdMap.h"
#include "search/id_maps/OnDiskIdMap.h"
#include "search/on_disk/OnDiskIndex.h"
#include "search/sharded/ShardedRetriever.h"
#include "search/storage/SaveDir.h"
#include "search/storage/SavedRetriever.h"
#include "utils/ParallelLoop.h"

namespace kestrin::search {

namespace {

// These names are part of the stored layout: save, newParts and loadedParts must agree on them,
// and a changed name would leave directories already written without their parts.
constexpr const char* kDocIndexDir = "primary";
constexpr const char* kQueryIndexDir = "secondary";
constexpr const char* kIdMapDir = "id_map";

std::string join(const std::string& directory, const char* name) {
  return (std::filesystem::path(directory) / name).string();
}

RetrieverPtr loadRetriever(const std::string& type, const std::string& path, bool read_only) {
  // Takes no read_only, because an InvertedIndex is read whole into memory and later changes do
  // not reach its file.
  if (type == InvertedIndex::kType) {
    return InvertedIndex::load(path);
  }
  if (type == OnDiskIndex::kType) {
    return OnDiskIndex::load(path, read_only);
  }
  if (type == ShardedRetriever::kType) {
    return ShardedRetriever::load(path, read_only);
  }
  throw std::invalid_argument("Invalid retriever type '" + type + "'.");
}

IdMapPtr loadIdMap(const std::string& type, const std::string& path, bool read_only) {
  if (type == InMemoryIdMap::kType) {
    return InMemoryIdMap::load(path);
  }
  if (type == OnDiskIdMap::kType) {
    return std::make_unique<OnDiskIdMap>(path, read_only, storage::Database::Open::kExisting);
  }
  throw std::invalid_argument("Invalid id map type '" + type + "'.");
}

// Decides whether loadedParts makes a separate read-only pass. One part of another type is enough;
// when the three are in-memory types, loading writes nothing and the pass would only read them
// twice.
bool hasPartsOnDisk(const ar::Archive& metadata) {
  return metadata.getAs<std::string>("doc_index_type") != InvertedIndex::kType ||
         metadata.getAs<std::string>("query_index_type") != InvertedIndex::kType ||
         metadata.getAs<std::string>("query_to_docs_map_type") != InMemoryIdMap::kType;
}

// The stored forms keep the two counts as 64-bit values; only their low 32
// bits are meaningful.
uint32_t lowBits(const ar::Archive& archive, const std::string& key) {
  // The cast keeps the value modulo 2^32, so a stored 4294967316 (2^32 + 20) reads as 20.
  return static_cast<uint32_t>(archive.getAs<uint64_t>(key));
}

}  // namespace

// Serves both the metadata of a directory and the single tree of a stream, so the two forms must
// carry these three keys under the same names.
FinetunableRetriever::Settings FinetunableRetriever::settingsFrom(const ar::Archive& archive) {
  Settings settings{};
  settings.lambda = archive.getAs<float>("lambda");
  settings.min_top_docs = lowBits(archive, "min_top_docs");
  settings.top_queries = lowBits(archive, "top_queries");
  return settings;
}

// The settings go to newParts as well as to the members, since with a save path they are written
// to the metadata there. A refused directory throws before the object exists.
FinetunableRetriever::FinetunableRetriever(float lambda, uint32_t min_top_docs,
                                           uint32_t top_queries, const IndexConfig& config,
                                           const std::optional<std::string>& save_path)
    : FinetunableRetriever(newParts(config, save_path, {lambda, min_top_docs, top_queries}), lambda,
                           min_top_docs, top_queries) {}

// The map is asked for its highest key through the member, because parts.query_to_docs has been
// moved from by then. This relies on _query_to_docs being declared before _next_query_id. A
// restored map whose highest key is 41 gives 42 as the next id; new parts start at 0.
FinetunableRetriever::FinetunableRetriever(Parts parts, float lambda, uint32_t min_top_docs,
                                           uint32_t top_queries)
    : _doc_index(std::move(parts.doc_index)),
      _query_index(std::move(parts.query_index)),
      _query_to_docs(std::move(parts.query_to_docs)),
      _lambda(lambda),
      _min_top_docs(min_top_docs),
      _top_queries(top_queries),
      _next_query_id(parts.stored ? _query_to_docs->maxKey() + 1 : 0) {}

FinetunableRetriever::Parts FinetunableRetriever::newParts(
    const IndexConfig& config, const std::optional<std::string>& save_path,
    const Settings& settings) {
  // Parts made here keep stored at false, so query ids start at 0.
  if (!save_path) {
    return {std::make_shared<InvertedIndex>(config), std::make_shared<InvertedIndex>(config),
            std::make_unique<InMemoryIdMap>()};
  }
  checkSaveDir(*save_path);
  SavedRetriever saved = savedRetriever(*save_path);
  const bool reopened = saved.kind != SavedKind::kNone;
  if (reopened) {
    // Both refusals come before a store is opened, which is what keeps the files of a refused
    // directory as they were.
    if (saved.kind != SavedKind::kFinetunableRetriever) {
      refuseSavedRetriever(*save_path, saved.kind, /* other_configuration= */ false);
    }
    if (!holdsReopenable(*save_path, *saved.metadata, config)) {
      refuseSavedRetriever(*save_path, saved.kind, /* other_configuration= */ true);
    }
    // Every part is checked read-only before any is opened for writing.
    loadedParts(*save_path, *saved.metadata, /* read_only= */ true);
  }
  // Each part reopens its own store with its documents, taking the new
  // configuration, and the metadata takes the new settings.
  Parts parts;
  parts.doc_index = std::make_shared<ShardedRetriever>(config, join(*save_path, kDocIndexDir));
  parts.query_index =
      std::make_shared<OnDiskIndex>(join(*save_path, kQueryIndexDir), config,
                                    /* read_only= */ false, /* write_metadata= */ true);
  parts.query_to_docs = std::make_unique<OnDiskIdMap>(
      join(*save_path, kIdMapDir), /* read_only= */ false,
      reopened ? storage::Database::Open::kExisting : storage::Database::Open::kCreate);
  // The type names come from the parts just opened. On a reopened directory this replaces the
  // earlier lambda, min_top_docs and top_queries with the given ones.
  writeMetadata(*save_path,
                metadataTree(*parts.doc_index, *parts.query_index, *parts.query_to_docs, settings));
  // Tells the constructor to number new examples after those in the map; left false for a reopened
  // directory, ids would restart at 0 and collide with stored ones.
  parts.stored = reopened;
  return parts;
}

// Stricter than load: a directory saved from an in-memory retriever loads, but is not reopened
// here because its part types differ. A different k1 or b does not matter, a different tokenizer
// does.
bool FinetunableRetriever::holdsReopenable(const std::string& path, const ar::Archive& metadata,
                                           const IndexConfig& config) {
  if (metadata.getAs<std::string>("doc_index_type") != ShardedRetriever::kType ||
      metadata.getAs<std::string>("query_index_type") != OnDiskIndex::kType ||
      metadata.getAs<std::string>("query_to_docs_map_type") != OnDiskIdMap::kType) {
    return false;
  }
  // The two indexes keep the configuration in their own metadata; a part
  // whose metadata is missing is left for the check of the parts to report.
  for (const char* part : {kDocIndexDir, kQueryIndexDir}) {
    SavedRetriever saved = savedRetriever(join(path, part));
    // The kind is tested first because the metadata is dereferenced only for a part that has some.
    if (saved.kind != SavedKind::kNone &&
        !sameTokenizer(IndexConfig::fromArchive(*saved.metadata->get("config")), config)) {
      return false;
    }
  }
  return true;
}

void FinetunableRetriever::index(const std::vector<DocId>& ids,
                                 const std::vector<std::string>& docs) {
  _doc_index->index(ids, docs);
}

uint64_t FinetunableRetriever::size() const { return _doc_index->size(); }

void FinetunableRetriever::prune() { _doc_index->prune(); }

void FinetunableRetriever::finetune(const std::vector<std::vector<DocId>>& doc_ids,
                                    const std::vector<std::string>& queries) {
  // Lists of unequal length fail in the query index's own check, after the
  // id map has the new entries: those query ids are spent, and the ids of
  // later examples follow them.
  std::vector<DocId> query_ids;
  query_ids.reserve(doc_ids.size());
  for (const auto& docs : doc_ids) {
    // query_ids.size() is read before the push, so it counts the ids already given out: with
    // _next_query_id at 7, three lists get 7, 8 and 9, and the next call starts at 10.
    query_ids.push_back(_next_query_id + query_ids.size());
    _query_to_docs->put(query_ids.back(), docs);
  }
  _next_query_id += query_ids.size();
  _query_index->index(query_ids, queries);
  // Tested after the new examples are stored, so they count themselves. Going from 8 to 9 examples
  // still appends the text to the documents; going from 9 to 10, or from 8 to 11 in one batch,
  // does not.
  if (mixes()) {
    return;
  }
  // Flattens the examples into one pair per document: lists {1, 2} and {2} with texts "a" and "b"
  // give targets 1, 2, 2 and texts "a", "a", "b". An InvertedIndex adds up the counts of a
  // repeated id and passes over ids it does not hold.
  std::vector<DocId> targets;
  std::vector<std::string> texts;
  for (size_t i = 0; i < doc_ids.size(); i++) {
    for (DocId doc : doc_ids[i]) {
      targets.push_back(doc);
      texts.push_back(queries[i]);
    }
  }
  _doc_index->update(targets, texts);
}

void FinetunableRetriever::associate(const std::vector<std::string>& sources,
                                     const std::vector<std::string>& targets, uint32_t strength) {
  std::vector<std::vector<DocId>> doc_ids;
  doc_ids.reserve(targets.size());
  // Every target is answered before finetune stores anything, so the examples of one call do not
  // influence each other's documents. A target that finds nothing gives its source an empty list.
  for (const auto& target : targets) {
    auto& docs = doc_ids.emplace_back();
    for (const auto& [doc, score] : query(target, strength, /* parallelize= */ false)) {
      docs.push_back(doc);
    }
  }
  finetune(doc_ids, sources);
}

std::vector<DocScore> FinetunableRetriever::query(const std::string& query, uint32_t k,
                                                  bool parallelize) const {
  if (!mixes()) {
    return _doc_index->query(query, k, parallelize);
  }
  // Fetches more than k so that a document ranked low by its own text can still rise through the
  // examples: with k = 5 and min_top_docs = 20, twenty results go in and mixed cuts them back to
  // 5.
  auto doc_results = _doc_index->query(query, std::max(k, _min_top_docs), parallelize);
  return mixed(doc_results, query, k, parallelize, nullptr);
}

std::vector<std::vector<DocScore>> FinetunableRetriever::queryBatch(
    const std::vector<std::string>& queries, uint32_t k) const {
  std::vector<std::vector<DocScore>> results;
  results.reserve(queries.size());
  for (const auto& text : queries) {
    results.push_back(query(text, k, /* parallelize= */ false));
  }
  return results;
}

std::vector<DocScore> FinetunableRetriever::rank(const std::string& query,
                                                 const std::unordered_set<DocId>& candidates,
                                                 uint32_t k, bool parallelize) const {
  if (!mixes()) {
    return _doc_index->rank(query, candidates, k, parallelize);
  }
  // The candidates go to mixed too, since the documents named by matching examples may lie outside
  // them.
  auto doc_results = _doc_index->rank(query, candidates, std::max(k, _min_top_docs), parallelize);
  return mixed(doc_results, query, k, parallelize, &candidates);
}

std::vector<std::vector<DocScore>> FinetunableRetriever::rankBatch(
    const std::vector<std::string>& queries,
    const std::vector<std::unordered_set<DocId>>& candidates, uint32_t k) const {
  checkCandidateSetsMatchQueries(queries.size(), candidates.size());
  // Sized up front so that each parallel task writes only its own element; growing the vector from
  // the tasks would be a data race. Each rank call stays on one thread because the loop already
  // spreads the queries.
  std::vector<std::vector<DocScore>> results(queries.size());
  parallel::forEach(queries.size(), [&](size_t i) {
    results[i] = rank(queries[i], candidates[i], k, /* parallelize= */ false);
  });
  return results;
}

std::vector<DocScore> FinetunableRetriever::mixed(
    const std::vector<DocScore>& doc_results, const std::string& query, uint32_t k,
    bool parallelize, const std::unordered_set<DocId>* candidates) const {
  auto query_results = _query_index->query(query, _top_queries, parallelize);
  std::unordered_map<DocId, float> scores;
  // Each contribution is added as weight * score + current, in single
  // precision, so the sums do not depend on how the compiler groups them.
  auto add = [&](DocId doc, float weight, float score) {
    // A document seen for the first time starts at 0, as operator[] value-initializes the float.
    float& total = scores[doc];
    total = weight * score + total;
  };
  for (const auto& [doc, score] : doc_results) {
    add(doc, _lambda, score);
  }
  const float query_weight = 1 - _lambda;
  for (const auto& [query_id, score] : query_results) {
    for (DocId doc : _query_to_docs->get(query_id)) {
      // A null pointer means no restriction. The document results need no such test, because rank
      // already limited them to the candidates.
      if (!candidates || candidates->contains(doc)) {
        add(doc, query_weight, score);
      }
    }
  }
  return topKDocs(scores, k);
}

void FinetunableRetriever::remove(const std::vector<DocId>& ids) {
  _doc_index->remove(ids);
  // Gathered over all ids so that the query index gets a single remove call; an InvertedIndex
  // recomputes its statistics on each one.
  std::vector<DocId> emptied;
  for (DocId id : ids) {
    auto queries = _query_to_docs->deleteValue(id);
    emptied.insert(emptied.end(), queries.begin(), queries.end());
  }
  // The query ids of a finetune that failed in the query index have entries
  // but no stored text, and the on-disk index refuses ids it does not hold.
  std::erase_if(emptied, [&](DocId query_id) { return !_query_index->contains(query_id); });
  _query_index->remove(emptied);
}

void FinetunableRetriever::save(const std::string& path) const {
  checkSaveDir(path);
  _doc_index->save(join(path, kDocIndexDir));
  _query_index->save(join(path, kQueryIndexDir));
  _query_to_docs->save(join(path, kIdMapDir));
  // Written last, so a part that fails to save throws before new metadata describes it.
  writeMetadata(path, metadataTree(*_doc_index, *_query_index, *_query_to_docs,
                                   {_lambda, _min_top_docs, _top_queries}));
}

// The keys are read back by settingsFrom, hasPartsOnDisk, holdsReopenable and loadedParts and must
// change together with them. The counts are widened to 64 bits here and narrowed again by lowBits.
ar::ArchivePtr FinetunableRetriever::metadataTree(const Retriever& doc_index,
                                                  const Retriever& query_index,
                                                  const IdMap& query_to_docs,
                                                  const Settings& settings) {
  auto metadata = ar::Map::make();
  metadata->set("doc_index_type", ar::str(doc_index.type()));
  metadata->set("query_index_type", ar::str(query_index.type()));
  metadata->set("query_to_docs_map_type", ar::str(query_to_docs.type()));
  metadata->set("lambda", ar::f32(settings.lambda));
  metadata->set("min_top_docs", ar::u64(settings.min_top_docs));
  metadata->set("top_queries", ar::u64(settings.top_queries));
  return metadata;
}

std::shared_ptr<FinetunableRetriever> FinetunableRetriever::load(const std::string& path,
                                                                 bool read_only) {
  ar::ArchivePtr metadata = readMetadata(path);
  Settings settings = settingsFrom(*metadata);
  return restored(loadedParts(path, *metadata, read_only), settings);
}

FinetunableRetriever::Parts FinetunableRetriever::loadedParts(const std::string& path,
                                                              const ar::Archive& metadata,
                                                              bool read_only) {
  // As for the shards of a sharded retriever: the parts on disk are all
  // checked read-only before any is opened for writing.
  if (!read_only && hasPartsOnDisk(metadata)) {
    // Recurses once only, as the inner call is read-only. Its result is dropped at the end of the
    // statement, which releases those parts before the same paths are opened for writing.
    loadedParts(path, metadata, /* read_only= */ true);
  }
  Parts parts;
  parts.doc_index = loadRetriever(metadata.getAs<std::string>("doc_index_type"),
                                  join(path, kDocIndexDir), read_only);
  parts.query_index = loadRetriever(metadata.getAs<std::string>("query_index_type"),
                                    join(path, kQueryIndexDir), read_only);
  parts.query_to_docs = loadIdMap(metadata.getAs<std::string>("query_to_docs_map_type"),
                                  join(path, kIdMapDir), read_only);
  return parts;
}

std::shared_ptr<FinetunableRetriever> FinetunableRetriever::restored(Parts parts,
                                                                     const Settings& settings) {
  parts.stored = true;
  // Uses new because the constructor is private and std::make_shared could not call it.
  return std::shared_ptr<FinetunableRetriever>(new FinetunableRetriever(
      std::move(parts), settings.lambda, settings.min_top_docs, settings.top_queries));
}

std::shared_ptr<FinetunableRetriever> FinetunableRetriever::trainFrom(
    std::shared_ptr<InvertedIndex> index) {
  if (!index) {
    throw std::invalid_argument("FinetunableRetriever needs an index to train from.");
  }
  // Starts with default settings and an empty in-memory query index, then swaps in the given
  // document index. While fewer than 10 examples are stored, finetune appends their texts to that
  // shared index, so the caller sees its scores change.
  auto retriever = std::make_shared<FinetunableRetriever>();
  retriever->_doc_index = std::move(index);
  return retriever;
}

void FinetunableRetriever::saveToStream(std::ostream& /* output */) const {
  throw std::invalid_argument("Pickling is not supported for FinetunableRetriever.");
}

// Ends in restored like load does, so examples added later are numbered after those in the stream.
std::shared_ptr<FinetunableRetriever> FinetunableRetriever::loadFromStream(std::istream& input) {
  ar::ArchivePtr archive = ar::deserialize(input);
  Parts parts;
  parts.doc_index = InvertedIndex::fromArchive(*archive->get("doc_index"));
  parts.query_index = InvertedIndex::fromArchive(*archive->get("query_index"));
  parts.query_to_docs =
      std::make_unique<InMemoryIdMap>(archive->getAs<InMemoryIdMap::Lists>("query_to_docs"));
  return restored(std::move(parts), settingsFrom(*archive));
}

}  // namespace kestrin::search
