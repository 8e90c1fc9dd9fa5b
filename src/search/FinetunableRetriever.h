#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/Archive.h"
#include "search/IndexConfig.h"
#include "search/InvertedIndex.h"
#include "search/Retriever.h"
#include "search/id_maps/IdMap.h"

namespace kestrin::search {

// Keyword retrieval that learns from example queries with their relevant
// documents. The examples are indexed as documents of a second index under
// query ids of their own, and an id map leads from each query id to its
// documents. Below 10 stored examples, answers come from the document index
// alone and each example's text is appended to its documents; from 10 on,
// the document scores are mixed with those of similar stored queries.
// Without a save path everything lives in memory; with one, every part is
// a store under that directory and changes go straight to it. A directory
// that already holds an on-disk finetunable retriever of the same tokenizer
// is reopened with its documents and examples, checked as load checks them,
// new examples numbered after the stored ones; it takes the given settings
// and configuration, which only weigh and bound scores. One of another
// tokenizer, or holding another kind of retriever, is refused, leaving its
// files as they were.
class FinetunableRetriever {
 public:
  static constexpr float kDefaultLambda = 0.6;
  static constexpr uint32_t kDefaultMinTopDocs = 20;
  static constexpr uint32_t kDefaultTopQueries = 10;
  // The stored examples from which answers mix both indexes.
  static constexpr uint64_t kQueriesToMix = 10;

  explicit FinetunableRetriever(float lambda = kDefaultLambda,
                                uint32_t min_top_docs = kDefaultMinTopDocs,
                                uint32_t top_queries = kDefaultTopQueries,
                                const IndexConfig& config = IndexConfig(),
                                const std::optional<std::string>& save_path = std::nullopt);

  void index(const std::vector<DocId>& ids, const std::vector<std::string>& docs);

  // The documents only; stored queries are not counted.
  uint64_t size() const;

  void prune();

  // Stores queries[i] as an example whose relevant documents are doc_ids[i].
  // Lists of unequal length fail in the query index, after the id map holds
  // an entry for every list of doc_ids: those query ids stay spent, and no
  // text is stored for them.
  void finetune(const std::vector<std::vector<DocId>>& doc_ids,
                const std::vector<std::string>& queries);

  // Stores each source as an example whose documents are what its target
  // retrieves now, at most `strength` of them; through finetune, so lists
  // of unequal length fail as there.
  void associate(const std::vector<std::string>& sources, const std::vector<std::string>& targets,
                 uint32_t strength);

  std::vector<DocScore> query(const std::string& query, uint32_t k, bool parallelize) const;

  // The queries one after the other on the calling thread.
  std::vector<std::vector<DocScore>> queryBatch(const std::vector<std::string>& queries,
                                                uint32_t k) const;

  // As query, returning only candidates; the stored queries are matched
  // without restriction.
  std::vector<DocScore> rank(const std::string& query, const std::unordered_set<DocId>& candidates,
                             uint32_t k, bool parallelize) const;

  std::vector<std::vector<DocScore>> rankBatch(
      const std::vector<std::string>& queries,
      const std::vector<std::unordered_set<DocId>>& candidates, uint32_t k) const;

  // Also drops the stored queries left without documents.
  void remove(const std::vector<DocId>& ids);

  // The three parts as "primary", "secondary" and "id_map" under `path`,
  // then its "metadata".
  void save(const std::string& path) const;

  static std::shared_ptr<FinetunableRetriever> load(const std::string& path, bool read_only);

  // A new in-memory retriever answering from `index` itself, which stays
  // shared with the caller.
  static std::shared_ptr<FinetunableRetriever> trainFrom(std::shared_ptr<InvertedIndex> index);

  // Always refuses: on-disk parts have no byte form.
  void saveToStream(std::ostream& output) const;

  // Reads the single-tree layout of earlier versions, all parts in memory.
  static std::shared_ptr<FinetunableRetriever> loadFromStream(std::istream& input);

  const RetrieverPtr& docIndex() const { return _doc_index; }
  const RetrieverPtr& queryIndex() const { return _query_index; }
  const IdMap& queryToDocs() const { return *_query_to_docs; }
  uint64_t nextQueryId() const { return _next_query_id; }

 private:
  struct Parts {
    RetrieverPtr doc_index;
    RetrieverPtr query_index;
    IdMapPtr query_to_docs;
    // Read back from a saved form, so new examples are numbered after the
    // stored ones.
    bool stored = false;
  };

  // The three numbers every saved form carries.
  struct Settings {
    float lambda;
    uint32_t min_top_docs;
    uint32_t top_queries;
  };

  static Settings settingsFrom(const ar::Archive& archive);

  FinetunableRetriever(Parts parts, float lambda, uint32_t min_top_docs, uint32_t top_queries);

  static Parts newParts(const IndexConfig& config, const std::optional<std::string>& save_path,
                        const Settings& settings);

  // Whether the constructor can reopen `path` with this configuration: on-disk
  // parts whose documents its tokenizer finds.
  static bool holdsReopenable(const std::string& path, const ar::Archive& metadata,
                              const IndexConfig& config);

  static Parts loadedParts(const std::string& path, const ar::Archive& metadata, bool read_only);

  static std::shared_ptr<FinetunableRetriever> restored(Parts parts, const Settings& settings);

  bool mixes() const { return _query_index->size() >= kQueriesToMix; }

  // The document side's results mixed with the documents of the stored
  // queries that match; with candidates, only those receive query scores.
  std::vector<DocScore> mixed(const std::vector<DocScore>& doc_results, const std::string& query,
                              uint32_t k, bool parallelize,
                              const std::unordered_set<DocId>* candidates) const;

  static ar::ArchivePtr metadataTree(const Retriever& doc_index, const Retriever& query_index,
                                     const IdMap& query_to_docs, const Settings& settings);

  RetrieverPtr _doc_index;
  RetrieverPtr _query_index;
  IdMapPtr _query_to_docs;
  float _lambda;
  uint32_t _min_top_docs;
  uint32_t _top_queries;
  uint64_t _next_query_id;
};

}  // namespace kestrin::search
