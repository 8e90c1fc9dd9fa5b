#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/Archive.h"
#include "search/CappedScores.h"
#include "search/IndexConfig.h"
#include "search/Retriever.h"
#include "search/tokenizers/Tokenizer.h"

namespace kestrin::search {

// In-memory BM25 index. Documents go into shards of at most shard_size
// (only the last shard receives new ones); one idf table covers the whole
// index and leaves out the tokens held by too many documents.
class InvertedIndex final : public Retriever {
 public:
  static constexpr const char* kType = "in-memory";

  // A document's place in its shard's `lengths`, or none (past 2^32 - 1
  // places, or for a posting whose document has no length).
  static constexpr uint32_t kNoSlot = UINT32_MAX;

  // A posting: a document holding a token, and how often.
  struct DocCount {
    DocId doc;
    uint32_t count;
    // Where the shard keeps the document's length, so that scoring reads it
    // beside the posting rather than through a hash lookup per document; it
    // fills what would be padding.
    uint32_t slot = kNoSlot;

    // The slot is derived from doc_lens, so it takes no part in comparing.
    bool operator==(const DocCount& other) const {
      return doc == other.doc && count == other.count;
    }
  };

  struct Shard {
    // Per token, the documents holding it and how often, in insertion order.
    std::unordered_map<std::string, std::vector<DocCount>> token_to_docs;
    // Tokens per document, repetitions included.
    std::unordered_map<DocId, uint64_t> doc_lens;
    // doc_lens again, by slot, and each held document's slot: scoring reads
    // a length per admitted document, which from doc_lens was most of a
    // query's time.
    std::vector<uint64_t> lengths;
    std::unordered_map<DocId, uint32_t> slots;
    // Tokens whose list names a document missing from doc_lens. Only a
    // damaged saved index holds them; a query reaching one fails.
    std::unordered_set<std::string> dangling_tokens;
  };

  explicit InvertedIndex(const IndexConfig& config = IndexConfig());

  // Reads the tree of toArchive and its three older layouts.
  explicit InvertedIndex(const ar::Archive& archive);

  static std::shared_ptr<InvertedIndex> fromArchive(const ar::Archive& archive);

  // Token lists emptied by remove are left out, so their idf entries go.
  ar::ArchivePtr toArchive() const;

  static std::shared_ptr<InvertedIndex> load(const std::string& path);

  void saveToStream(std::ostream& output) const;

  static std::shared_ptr<InvertedIndex> loadFromStream(std::istream& input);

  // The flat binary layout of earlier versions, which brings its own idf
  // table and average length.
  static std::shared_ptr<InvertedIndex> loadLegacyFromStream(std::istream& input);

  // A call that fails, for want of memory too, leaves the index as it was.
  void index(const std::vector<DocId>& ids, const std::vector<std::string>& docs) final;

  // Ids no shard holds are passed over.
  void update(const std::vector<DocId>& ids, const std::vector<std::string>& texts) final;

  std::vector<DocScore> query(const std::string& query, uint32_t k, bool parallelize) const final;

  std::vector<DocScore> rank(const std::string& query, const std::unordered_set<DocId>& candidates,
                             uint32_t k, bool parallelize) const final;

  // Too common tokens are never stored apart, so there is nothing to drop.
  void prune() final {}

  // Ids no shard holds are passed over. One walk of a shard's postings
  // takes out all of the batch's documents that it holds.
  void remove(const std::vector<DocId>& ids) final;

  bool contains(DocId id) const final;

  uint64_t size() const final;

  void save(const std::string& path) const final;

  std::string type() const final { return kType; }

  // Any share is kept, 0 and shares above 1 (which keep every token)
  // included; NaN, an infinity or a negative share, from which no count of
  // documents follows, is refused.
  void updateIdfCutoff(float cutoff);

  size_t numShards() const { return _shards.size(); }
  const Shard& shard(size_t i) const { return _shards.at(i); }
  const TokenizerPtr& tokenizer() const { return _tokenizer; }

 private:
  struct TokenCounts {
    std::unordered_map<std::string, uint32_t> counts;
    uint64_t length = 0;
  };

  using TokenIdfs = std::vector<std::pair<std::string, float>>;
  using IdfTable = std::unordered_map<std::string, float>;

  std::vector<TokenCounts> countTokens(const std::vector<std::string>& docs) const;

  void refreshStatistics();
  void useStatistics(IdfTable& idfs) noexcept;
  // Built aside, so that a failure leaves the table in use as it was.
  IdfTable computeIdfs(float cutoff_frac) const;

  TokenIdfs queryTokens(const std::string& query) const;
  CappedScores scoreShard(const Shard& shard, const TokenIdfs& tokens) const;
  std::vector<CappedScores> scoreShards(const TokenIdfs& tokens, bool parallelize) const;

  std::vector<Shard> _shards;
  uint64_t _shard_size;
  IdfTable _token_to_idf;
  uint64_t _max_docs_to_score;
  float _idf_cutoff_frac;
  uint64_t _sum_doc_lens = 0;
  float _avg_doc_len = 0;
  float _k1;
  float _b;
  TokenizerPtr _tokenizer;
};

}  // namespace kestrin::search
