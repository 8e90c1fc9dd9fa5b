#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "search/IndexConfig.h"
#include "search/Retriever.h"
#include "search/on_disk/DocLengths.h"
#include "search/on_disk/OnDemandScores.h"
#include "search/storage/Database.h"

namespace kestrin::search {

// BM25 index whose postings, lengths and counters live in one RocksDB
// database beside a "metadata" file holding the configuration. Every change
// is one transaction, so a call is stored whole or not at all. Document ids
// must be below 2^40 and occurrence counts below 2^24, the widths of a
// stored posting.
class OnDiskIndex final : public Retriever {
 public:
  static constexpr const char* kType = "on-disk";

  // Every path that makes an index writes the metadata; without it the
  // database must already be there, whole (see storage::Database::Open).
  // Where metadata is already there, the index reopens with its documents,
  // checked as load checks them, if it holds a configuration of the same
  // tokenizer, and its metadata then holds this configuration; it is refused
  // before anything is written if it holds another tokenizer, if the
  // directory holds another kind of retriever, if the metadata cannot be
  // read, or if the database is damaged.
  OnDiskIndex(const std::string& save_path, const IndexConfig& config, bool read_only,
              bool write_metadata);

  // A missing or damaged database is refused, leaving the folder's files as
  // they were.
  static std::shared_ptr<OnDiskIndex> load(const std::string& save_path, bool read_only);

  void index(const std::vector<DocId>& ids, const std::vector<std::string>& docs) final;

  // Ids that are not indexed are passed over.
  void update(const std::vector<DocId>& ids, const std::vector<std::string>& texts) final;

  std::vector<DocScore> query(const std::string& query, uint32_t k, bool parallelize) const final;

  std::vector<DocScore> rank(const std::string& query, const std::unordered_set<DocId>& candidates,
                             uint32_t k, bool parallelize) const final;

  // Marks the tokens held by more documents than the cutoff, dropping their
  // postings for good.
  void prune() final;

  void remove(const std::vector<DocId>& ids) final;

  bool contains(DocId id) const final;

  uint64_t size() const final;

  // A consistent copy of the database and "metadata" under `save_path`.
  void save(const std::string& save_path) const final;

  std::string type() const final { return kType; }

 private:
  struct CountedDoc {
    std::unordered_map<uint32_t, uint32_t> token_counts;
    uint64_t length = 0;
  };

  // Per token, its new postings in call order.
  using Postings = std::unordered_map<uint32_t, std::vector<uint64_t>>;

  std::vector<CountedDoc> countTokens(const std::vector<std::string>& docs) const;
  static Postings gatherPostings(const std::vector<DocId>& ids, const std::vector<CountedDoc>& docs,
                                 const std::vector<bool>& included);

  struct Prepared {
    storage::Database::Open mode;
    bool rewrite_metadata;
  };

  static Prepared preparedOpen(const std::string& save_path, const IndexConfig& config,
                               bool write_metadata);

  OnDiskIndex(const std::string& save_path, const IndexConfig& config, bool read_only,
              Prepared prepared);

  int64_t readCounter(const std::string& key) const;
  int64_t tokenCutoff(int64_t n_docs) const;

  OnDemandScores score(const std::string& query) const;

  rocksdb::ColumnFamilyHandle* counters() const { return _database.family(1); }
  rocksdb::ColumnFamilyHandle* tokenToDocs() const { return _database.family(2); }

  std::string _save_path;
  uint64_t _max_docs_to_score;
  float _max_token_occurrence_frac;
  float _k1;
  float _b;
  TokenizerPtr _tokenizer;
  storage::Database _database;
  DocLengths _doc_lens;
};

}  // namespace kestrin::search
