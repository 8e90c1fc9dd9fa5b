#include "search/InvertedIndex.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "archive/BinaryArchives.h"
#include "search/Bm25.h"
#include "search/ShardLoop.h"
#include "search/TopKDocs.h"
#include "utils/MapAt.h"
#include "utils/ParallelLoop.h"
#include "utils/SafeFileIO.h"
#include "utils/parsing/Validation.h"

#include <cereal/types/string.hpp>

namespace kestrin::search {

namespace {

// Below this many documents no token is too common to score.
constexpr uint64_t kMinDocsForIdfCutoff = 1000;

using TokenLists = std::unordered_map<std::string, std::vector<uint64_t>>;

// The shares a cutoff may be set to: those from which a count of documents
// can be computed.
bool isUsableCutoff(float fraction) { return std::isfinite(fraction) && fraction >= 0; }

// Any share a cutoff may be set to is stored, so any such share is read.
float storedOccurrenceFraction(float fraction) {
  if (!isUsableCutoff(fraction)) {
    throw std::runtime_error(
        "Corrupt InvertedIndex: idf_cutoff_frac must be a finite number of at least 0, found " +
        std::to_string(fraction) + ".");
  }
  return fraction;
}

// The most documents a token that keeps its idf may be in. A share above 1
// names more documents than there are, which keeps every token; past 2^64
// the count saturates, keeping every token all the same, where the
// conversion itself would be undefined.
uint64_t maxDocFreq(uint64_t n_docs, float fraction) {
  constexpr float kTwoToThe64 = 18446744073709551616.0F;
  float product = static_cast<float>(n_docs) * fraction;
  return product >= kTwoToThe64 ? std::numeric_limits<uint64_t>::max()
                                : static_cast<uint64_t>(product);
}

// Trees written before tokenizers were configurable hold the two options of
// the default tokenizer instead.
TokenizerPtr tokenizerFromArchive(const ar::Archive& archive) {
  if (archive.contains("tokenizer")) {
    return Tokenizer::fromArchive(*archive.get("tokenizer"));
  }
  bool stem = archive.getAs<bool>("stem");
  bool lowercase = archive.getAs<bool>("lowercase");
  return DefaultTokenizer::make(stem, lowercase);
}

// The next slot of `shard`, holding `length`; none once 2^32 - 1 are taken,
// and such a document's length is read from doc_lens.
uint32_t addSlot(InvertedIndex::Shard& shard, DocId doc, uint64_t length) {
  if (shard.lengths.size() >= InvertedIndex::kNoSlot) {
    return InvertedIndex::kNoSlot;
  }
  auto slot = static_cast<uint32_t>(shard.lengths.size());
  shard.lengths.push_back(length);
  shard.slots.emplace(doc, slot);
  return slot;
}

uint32_t slotOf(const InvertedIndex::Shard& shard, DocId doc) {
  auto found = shard.slots.find(doc);
  return found == shard.slots.end() ? InvertedIndex::kNoSlot : found->second;
}

// Once at load: the slots of a shard read back, and the tokens whose list
// names a document missing from doc_lens, so that queries need not look up
// the length of every posting to fail on a damaged list as they always have.
void indexLoadedShard(InvertedIndex::Shard& shard) {
  for (const auto& [doc, length] : shard.doc_lens) {
    addSlot(shard, doc, length);
  }
  for (auto& [token, docs] : shard.token_to_docs) {
    bool dangling = false;
    for (InvertedIndex::DocCount& posting : docs) {
      posting.slot = slotOf(shard, posting.doc);
      dangling = dangling || !shard.doc_lens.contains(posting.doc);
    }
    if (dangling) {
      shard.dangling_tokens.insert(token);
    }
  }
}

// After documents left a shard: the slots of those that stay, renumbered
// from 0 in their old order, so that lengths never outgrows the shard.
// Returns each old slot's new one.
std::vector<uint32_t> compactSlots(InvertedIndex::Shard& shard) {
  std::vector<uint32_t> renumbered(shard.lengths.size(), InvertedIndex::kNoSlot);
  for (const auto& [doc, slot] : shard.slots) {
    renumbered[slot] = 0;
  }
  std::vector<uint64_t> lengths;
  for (size_t old = 0; old < renumbered.size(); old++) {
    if (renumbered[old] == 0) {
      renumbered[old] = static_cast<uint32_t>(lengths.size());
      lengths.push_back(shard.lengths[old]);
    }
  }
  shard.lengths = std::move(lengths);
  for (auto& [doc, slot] : shard.slots) {
    slot = renumbered[slot];
  }
  return renumbered;
}

// Takes back the keys a call added to a hash map, leaving the map as it
// was, its order of iteration included: a save writes entries in that
// order. Erasing the added keys restores the order unless the map grew its
// bucket array meanwhile, which reorders every entry; so just before it may
// grow, the order is written down with an empty map of the old bucket count
// to rebuild it in. Taking back then only moves nodes and erases them: it
// allocates nothing and cannot fail.
template <class Map>
class AddedKeys {
 public:
  using Key = typename Map::key_type;

  explicit AddedKeys(const Map& map)
      : _bucket_count(map.bucket_count()), _grows_from(growthSize(map)) {}

  // Before each insertion that may add a key, so that recording the key
  // once it is in cannot fail.
  void prepare(const Map& map) {
    if (_added.size() == _added.capacity()) {
      _added.reserve(std::max<size_t>(16, 2 * _added.size()));
    }
    if (!_order_taken && map.size() >= _grows_from) {
      takeOrder(map);
    }
  }

  void added(const Key& key) noexcept { _added.push_back(&key); }

  void takeBack(Map& map) noexcept {
    if (!_order_taken) {
      erase(map, 0, _added.size());
      return;
    }
    // The map now holds what it held when the order was taken; rebuilt in
    // the old bucket count from the back, it iterates in that order again.
    erase(map, _added_before_order, _added.size());
    for (auto key = _order.rbegin(); key != _order.rend(); ++key) {
      _rebuilt.insert(map.extract(**key));
    }
    map = std::move(_rebuilt);
    erase(map, 0, _added_before_order);
  }

 private:
  // The size from which one more key may make the map grow. The standard
  // lets it grow only once a key would pass max_load_factor() *
  // bucket_count(); libstdc++ grows when one reaches it, and a map that has
  // no buckets yet to 11 or more, so a map with room for at most 11 keys
  // may grow at its next one.
  static size_t growthSize(const Map& map) {
    double room = double(map.max_load_factor()) * double(map.bucket_count());
    return room <= 11 ? 0 : static_cast<size_t>(std::ceil(room)) - 1;
  }

  void takeOrder(const Map& map) {
    std::vector<const Key*> order;
    order.reserve(map.size());
    for (const auto& entry : map) {
      order.push_back(&entry.first);
    }
    // A map that never held a key has one bucket, which a count of 1 would
    // not give.
    Map rebuilt = _bucket_count > 1 ? Map(_bucket_count) : Map();
    _order = std::move(order);
    _rebuilt = std::move(rebuilt);
    _added_before_order = _added.size();
    _order_taken = true;
  }

  void erase(Map& map, size_t from, size_t to) noexcept {
    for (size_t i = to; i > from; i--) {
      auto entry = map.find(*_added[i - 1]);
      if (entry != map.end()) {
        map.erase(entry);
      }
    }
  }

  size_t _bucket_count;
  size_t _grows_from;
  std::vector<const Key*> _added;
  bool _order_taken = false;
  std::vector<const Key*> _order;
  size_t _added_before_order = 0;
  Map _rebuilt;
};

// What index adds to the shard that held documents before the call, in the
// batch's first documents, so that a failed call can take it back.
struct ShardAdditions {
  explicit ShardAdditions(const InvertedIndex::Shard& shard)
      : tokens(shard.token_to_docs), docs(shard.doc_lens), lengths(shard.lengths.size()) {}

  AddedKeys<decltype(InvertedIndex::Shard::token_to_docs)> tokens;
  AddedKeys<decltype(InvertedIndex::Shard::doc_lens)> docs;
  size_t lengths;
  // Documents of the batch begun in the shard.
  size_t begun = 0;
};

InvertedIndex::Shard shardFromArchive(const ar::Archive& archive, const std::string& lens_key) {
  const auto& ids = archive.getAs<TokenLists>("token_to_docs");
  const auto& counts = archive.getAs<TokenLists>("token_to_doc_cnts");
  InvertedIndex::Shard shard;
  for (const auto& [token, token_ids] : ids) {
    const auto& token_counts = util::mapAt(counts, token);
    if (token_counts.size() < token_ids.size()) {
      throw std::out_of_range("vector");
    }
    auto& docs = shard.token_to_docs[token];
    docs.reserve(token_ids.size());
    for (size_t i = 0; i < token_ids.size(); i++) {
      docs.push_back({token_ids[i], static_cast<uint32_t>(token_counts[i])});
    }
  }
  shard.doc_lens = archive.getAs<std::unordered_map<DocId, uint64_t>>(lens_key);
  indexLoadedShard(shard);
  return shard;
}

// Trees written before the index had shards hold its one shard at the top.
std::vector<InvertedIndex::Shard> shardsFromArchive(const ar::Archive& archive) {
  std::vector<InvertedIndex::Shard> shards;
  if (!archive.contains("shards")) {
    shards.push_back(shardFromArchive(archive, "doc_lengths"));
    return shards;
  }
  for (const auto& shard : archive.get("shards")->list()) {
    shards.push_back(shardFromArchive(*shard, "doc_lens"));
  }
  return shards;
}

template <class Value, class Archive>
Value readValue(Archive& archive) {
  Value value;
  archive(value);
  return value;
}

// One token's list in the legacy layout: its length, then (id, count) pairs.
std::vector<InvertedIndex::DocCount> legacyTokenList(ar::BinaryInputArchive& archive) {
  std::vector<InvertedIndex::DocCount> docs(
      ar::loadCount(archive, sizeof(uint64_t) + sizeof(uint32_t)));
  for (auto& posting : docs) {
    archive(posting.doc, posting.count);
  }
  return docs;
}

}  // namespace

InvertedIndex::InvertedIndex(const IndexConfig& config)
    : _shard_size(config.shard_size),
      _max_docs_to_score(config.max_docs_to_score),
      _idf_cutoff_frac(config.max_token_occurrence_frac),
      _k1(config.k1),
      _b(config.b),
      _tokenizer(config.tokenizer) {
  validateOccurrenceFraction(_idf_cutoff_frac);
}

std::vector<InvertedIndex::TokenCounts> InvertedIndex::countTokens(
    const std::vector<std::string>& docs) const {
  std::vector<TokenCounts> counted(docs.size());
  parallel::forEach(docs.size(), [&](size_t i) {
    std::vector<std::string> tokens = _tokenizer->tokenize(docs[i]);
    for (const std::string& token : tokens) {
      counted[i].counts[token]++;
    }
    counted[i].length = tokens.size();
  });
  return counted;
}

bool InvertedIndex::contains(DocId id) const {
  return std::any_of(_shards.begin(), _shards.end(),
                     [id](const Shard& shard) { return shard.doc_lens.contains(id); });
}

namespace {

// A document's postings and length, in the shard's last places. With
// `additions`, each key that is new to the shard is recorded first.
template <class TokenCounts>
void addToShard(InvertedIndex::Shard& shard, DocId id, const TokenCounts& counted,
                ShardAdditions* additions) {
  uint32_t slot = addSlot(shard, id, counted.length);
  for (const auto& [token, count] : counted.counts) {
    if (additions != nullptr) {
      additions->tokens.prepare(shard.token_to_docs);
    }
    auto [entry, added] = shard.token_to_docs.try_emplace(token);
    if (added && additions != nullptr) {
      additions->tokens.added(entry->first);
    }
    entry->second.push_back({id, count, slot});
  }
  if (additions != nullptr) {
    additions->docs.prepare(shard.doc_lens);
  }
  auto length = shard.doc_lens.try_emplace(id, counted.length).first;
  if (additions != nullptr) {
    additions->docs.added(length->first);
  }
}

// The batch's postings are the last of every list they join, so they come
// off from the last document back. The slots' order is never read, so
// erasing is enough there.
template <class TokenCounts>
void takeBack(InvertedIndex::Shard& shard, ShardAdditions& additions, const std::vector<DocId>& ids,
              const std::vector<TokenCounts>& counted) noexcept {
  for (size_t i = additions.begun; i > 0; i--) {
    DocId id = ids[i - 1];
    for (const auto& [token, count] : counted[i - 1].counts) {
      auto entry = shard.token_to_docs.find(token);
      if (entry != shard.token_to_docs.end() && !entry->second.empty() &&
          entry->second.back().doc == id) {
        entry->second.pop_back();
      }
    }
    shard.slots.erase(id);
  }
  additions.tokens.takeBack(shard.token_to_docs);
  additions.docs.takeBack(shard.doc_lens);
  shard.lengths.resize(additions.lengths);
}

}  // namespace

void InvertedIndex::index(const std::vector<DocId>& ids, const std::vector<std::string>& docs) {
  checkIdsMatchDocs(ids.size(), docs.size());
  // Every id is checked before anything is added, so a duplicate leaves the
  // index as it was rather than half-indexed with stale statistics.
  std::unordered_set<DocId> batch;
  for (DocId id : ids) {
    if (contains(id) || !batch.insert(id).second) {
      throw std::runtime_error("Document with id " + std::to_string(id) +
                               " is already in InvertedIndex.");
    }
  }
  std::vector<TokenCounts> counted = countTokens(docs);
  // A failure while adding (memory running out, most likely) takes every
  // addition back: a half-added document would be found by queries but not
  // counted, and a save of it would not load whole.
  const size_t held_shards = _shards.size();
  const uint64_t held_lengths = _sum_doc_lens;
  std::optional<ShardAdditions> additions;
  if (held_shards > 0) {
    additions.emplace(_shards.back());
  }
  IdfTable idfs;
  try {
    for (size_t i = 0; i < ids.size(); i++) {
      if (_shards.empty() || _shards.back().doc_lens.size() == _shard_size) {
        _shards.emplace_back();
      }
      ShardAdditions* recorded = _shards.size() == held_shards ? &*additions : nullptr;
      if (recorded != nullptr) {
        recorded->begun++;
      }
      addToShard(_shards.back(), ids[i], counted[i], recorded);
      _sum_doc_lens += counted[i].length;
    }
    idfs = computeIdfs(_idf_cutoff_frac);
  } catch (...) {
    _shards.erase(_shards.begin() + static_cast<std::ptrdiff_t>(held_shards), _shards.end());
    if (additions) {
      takeBack(_shards.back(), *additions, ids, counted);
    }
    _sum_doc_lens = held_lengths;
    throw;
  }
  useStatistics(idfs);
}

void InvertedIndex::update(const std::vector<DocId>& ids, const std::vector<std::string>& texts) {
  checkIdsMatchDocs(ids.size(), texts.size());
  std::vector<TokenCounts> counted = countTokens(texts);
  for (size_t i = 0; i < ids.size(); i++) {
    for (Shard& shard : _shards) {
      auto length = shard.doc_lens.find(ids[i]);
      if (length == shard.doc_lens.end()) {
        continue;
      }
      uint32_t slot = slotOf(shard, ids[i]);
      for (const auto& [token, count] : counted[i].counts) {
        std::vector<DocCount>& docs = shard.token_to_docs[token];
        auto pair = std::find_if(docs.begin(), docs.end(),
                                 [&](const DocCount& doc) { return doc.doc == ids[i]; });
        if (pair == docs.end()) {
          docs.push_back({ids[i], count, slot});
        } else {
          pair->count += count;
        }
      }
      length->second += counted[i].length;
      if (slot != kNoSlot) {
        shard.lengths[slot] = length->second;
      }
      _sum_doc_lens += counted[i].length;
    }
  }
  refreshStatistics();
}

void InvertedIndex::remove(const std::vector<DocId>& ids) {
  // One walk of a shard's lists takes out all of its removed documents: a
  // walk per id cost as many walks as ids, far more than indexing them.
  for (Shard& shard : _shards) {
    std::unordered_set<DocId> removed;
    for (DocId id : ids) {
      auto length = shard.doc_lens.find(id);
      if (length != shard.doc_lens.end()) {
        _sum_doc_lens -= length->second;
        shard.doc_lens.erase(length);
        shard.slots.erase(id);
        removed.insert(id);
      }
    }
    if (removed.empty()) {
      continue;
    }
    std::vector<uint32_t> renumbered = compactSlots(shard);
    // Emptied token entries stay: they keep an idf entry until saved.
    for (auto& [token, docs] : shard.token_to_docs) {
      std::erase_if(docs, [&](const DocCount& doc) { return removed.contains(doc.doc); });
      for (DocCount& posting : docs) {
        if (posting.slot != kNoSlot) {
          posting.slot = renumbered[posting.slot];
        }
      }
    }
  }
  refreshStatistics();
}

uint64_t InvertedIndex::size() const {
  uint64_t n_docs = 0;
  for (const Shard& shard : _shards) {
    n_docs += shard.doc_lens.size();
  }
  return n_docs;
}

InvertedIndex::InvertedIndex(const ar::Archive& archive)
    : _shards(shardsFromArchive(archive)),
      _shard_size(archive.getOr<uint64_t>("shard_size", IndexConfig::kDefaultShardSize)),
      _max_docs_to_score(archive.getAs<uint64_t>("max_docs_to_score")),
      _idf_cutoff_frac(storedOccurrenceFraction(archive.getAs<float>("idf_cutoff_frac"))),
      _sum_doc_lens(archive.getAs<uint64_t>("sum_doc_lens")),
      _k1(archive.getAs<float>("k1")),
      _b(archive.getAs<float>("b")),
      _tokenizer(tokenizerFromArchive(archive)) {
  refreshStatistics();
}

std::shared_ptr<InvertedIndex> InvertedIndex::fromArchive(const ar::Archive& archive) {
  return std::make_shared<InvertedIndex>(archive);
}

ar::ArchivePtr InvertedIndex::toArchive() const {
  auto shards = ar::List::make();
  for (const Shard& shard : _shards) {
    TokenLists ids;
    TokenLists counts;
    for (const auto& [token, docs] : shard.token_to_docs) {
      if (docs.empty()) {
        continue;
      }
      auto& token_ids = ids[token];
      auto& token_counts = counts[token];
      for (const DocCount& posting : docs) {
        token_ids.push_back(posting.doc);
        token_counts.push_back(posting.count);
      }
    }
    auto shard_archive = ar::Map::make();
    shard_archive->set("token_to_docs", ar::mapStrVecU64(std::move(ids)));
    shard_archive->set("token_to_doc_cnts", ar::mapStrVecU64(std::move(counts)));
    shard_archive->set("doc_lens", ar::mapU64U64(shard.doc_lens));
    shards->append(shard_archive);
  }
  auto archive = ar::Map::make();
  archive->set("shards", shards);
  archive->set("shard_size", ar::u64(_shard_size));
  archive->set("max_docs_to_score", ar::u64(_max_docs_to_score));
  archive->set("idf_cutoff_frac", ar::f32(_idf_cutoff_frac));
  archive->set("sum_doc_lens", ar::u64(_sum_doc_lens));
  archive->set("k1", ar::f32(_k1));
  archive->set("b", ar::f32(_b));
  archive->set("tokenizer", _tokenizer->toArchive());
  return archive;
}

void InvertedIndex::save(const std::string& path) const {
  util::writeFile(path, "InvertedIndex", [this](std::ostream& output) { saveToStream(output); });
}

std::shared_ptr<InvertedIndex> InvertedIndex::load(const std::string& path) {
  std::ifstream input = util::openInputFile(path, std::ios::in | std::ios::binary);
  return loadFromStream(input);
}

void InvertedIndex::saveToStream(std::ostream& output) const { ar::serialize(toArchive(), output); }

std::shared_ptr<InvertedIndex> InvertedIndex::loadFromStream(std::istream& input) {
  return fromArchive(*ar::deserialize(input));
}

std::shared_ptr<InvertedIndex> InvertedIndex::loadLegacyFromStream(std::istream& input) {
  ar::BinaryInputArchive archive(input);
  Shard shard;
  // A token string and a list length are the least an entry takes.
  for (uint64_t n = ar::loadCount(archive, 2 * sizeof(uint64_t)); n > 0; n--) {
    auto token = readValue<std::string>(archive);
    shard.token_to_docs.emplace(std::move(token), legacyTokenList(archive));
  }
  std::unordered_map<std::string, float> token_to_idf;
  for (uint64_t n = ar::loadCount(archive, sizeof(uint64_t) + sizeof(float)); n > 0; n--) {
    auto token = readValue<std::string>(archive);
    token_to_idf.emplace(std::move(token), readValue<float>(archive));
  }
  for (uint64_t n = ar::loadCount(archive, 2 * sizeof(uint64_t)); n > 0; n--) {
    auto doc = readValue<DocId>(archive);
    shard.doc_lens.emplace(doc, readValue<uint64_t>(archive));
  }
  indexLoadedShard(shard);
  auto idf_cutoff_frac = storedOccurrenceFraction(readValue<float>(archive));
  auto sum_doc_lens = readValue<uint64_t>(archive);
  auto avg_doc_len = readValue<float>(archive);
  auto k1 = readValue<float>(archive);
  auto b = readValue<float>(archive);
  auto stem = readValue<bool>(archive);
  auto lowercase = readValue<bool>(archive);

  auto index = std::make_shared<InvertedIndex>(IndexConfig());
  index->_shards.push_back(std::move(shard));
  index->_token_to_idf = std::move(token_to_idf);
  index->_idf_cutoff_frac = idf_cutoff_frac;
  index->_sum_doc_lens = sum_doc_lens;
  index->_avg_doc_len = avg_doc_len;
  index->_k1 = k1;
  index->_b = b;
  index->_tokenizer = DefaultTokenizer::make(stem, lowercase);
  return index;
}

void InvertedIndex::updateIdfCutoff(float cutoff) {
  util::validateFinite(cutoff, "cutoff");
  if (cutoff < 0) {
    throw std::invalid_argument("Invalid parameter: cutoff must not be negative, found " +
                                std::to_string(cutoff) + ".");
  }
  IdfTable idfs = computeIdfs(cutoff);
  _idf_cutoff_frac = cutoff;
  _token_to_idf.swap(idfs);
}

void InvertedIndex::refreshStatistics() {
  IdfTable idfs = computeIdfs(_idf_cutoff_frac);
  useStatistics(idfs);
}

void InvertedIndex::useStatistics(IdfTable& idfs) noexcept {
  _token_to_idf.swap(idfs);
  _avg_doc_len = static_cast<float>(_sum_doc_lens) / static_cast<float>(size());
}

InvertedIndex::IdfTable InvertedIndex::computeIdfs(float cutoff_frac) const {
  uint64_t n_docs = size();
  float cutoff = std::numeric_limits<float>::lowest();
  if (n_docs > kMinDocsForIdfCutoff) {
    cutoff = bm25Idf(double(n_docs), double(maxDocFreq(n_docs, cutoff_frac)));
  }
  std::unordered_map<std::string, uint64_t> doc_freqs;
  for (const Shard& shard : _shards) {
    for (const auto& [token, docs] : shard.token_to_docs) {
      doc_freqs[token] += docs.size();
    }
  }
  IdfTable idfs;
  idfs.reserve(doc_freqs.size());
  for (const auto& [token, doc_freq] : doc_freqs) {
    float token_idf = bm25Idf(double(n_docs), double(doc_freq));
    if (token_idf >= cutoff) {
      idfs.emplace(token, token_idf);
    }
  }
  return idfs;
}

InvertedIndex::TokenIdfs InvertedIndex::queryTokens(const std::string& query) const {
  TokenIdfs tokens;
  for (std::string& token : _tokenizer->tokenize(query)) {
    auto entry = _token_to_idf.find(token);
    if (entry != _token_to_idf.end()) {
      tokens.emplace_back(std::move(token), entry->second);
    }
  }
  // Rarest first, so the documents admitted under the cap are those reached
  // through the most telling tokens.
  std::sort(tokens.begin(), tokens.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  return tokens;
}

CappedScores InvertedIndex::scoreShard(const Shard& shard, const TokenIdfs& tokens) const {
  std::vector<std::pair<const std::vector<DocCount>*, float>> lists;
  size_t postings = 0;
  for (const auto& [token, token_idf] : tokens) {
    auto entry = shard.token_to_docs.find(token);
    if (entry == shard.token_to_docs.end()) {
      continue;
    }
    if (!shard.dangling_tokens.empty() && shard.dangling_tokens.contains(token)) {
      for (const DocCount& posting : entry->second) {
        util::mapAt(shard.doc_lens, posting.doc);
      }
    }
    lists.emplace_back(&entry->second, token_idf);
    postings += entry->second.size();
  }
  CappedScores scores(_max_docs_to_score, postings);
  // Per held document, the share of the denominator its length decides.
  std::vector<float> length_terms;
  length_terms.reserve(std::min<uint64_t>(_max_docs_to_score, postings));
  auto n_tokens = static_cast<float>(tokens.size());
  for (const auto& [docs, token_idf] : lists) {
    // A posting the cap turns away is never looked up.
    for (const DocCount& posting : *docs) {
      size_t slot = scores.admit(posting.doc);
      if (slot == CappedScores::kTurnedAway) {
        continue;
      }
      if (slot == length_terms.size()) {
        auto length =
            static_cast<float>(posting.slot != kNoSlot ? shard.lengths[posting.slot]
                                                       : util::mapAt(shard.doc_lens, posting.doc));
        length_terms.push_back((((length * _b) / _avg_doc_len) + (1 - _b)) * _k1);
      }
      auto tf = static_cast<float>(posting.count);
      float numerator = (token_idf * (_k1 + 1)) * tf;
      float denominator = (length_terms[slot] + tf) * n_tokens;
      scores.score(slot) += numerator / denominator;
    }
  }
  return scores;
}

std::vector<CappedScores> InvertedIndex::scoreShards(const TokenIdfs& tokens,
                                                     bool parallelize) const {
  std::vector<CappedScores> scores(_shards.size(), CappedScores(_max_docs_to_score, 0));
  forEachShard(_shards.size(), parallelize,
               [&](size_t i) { scores[i] = scoreShard(_shards[i], tokens); });
  return scores;
}

std::vector<DocScore> InvertedIndex::query(const std::string& query, uint32_t k,
                                           bool parallelize) const {
  TokenIdfs tokens = queryTokens(query);
  if (_shards.size() == 1) {
    return scoreShard(_shards.front(), tokens).topK(k);
  }
  std::vector<std::vector<DocScore>> per_shard(_shards.size());
  forEachShard(_shards.size(), parallelize,
               [&](size_t i) { per_shard[i] = scoreShard(_shards[i], tokens).topK(k); });
  TopKHeap merged(k);
  for (const auto& results : per_shard) {
    for (const auto& [doc, score] : results) {
      merged.offer(doc, score);
    }
  }
  return merged.takeSorted();
}

std::vector<DocScore> InvertedIndex::rank(const std::string& query,
                                          const std::unordered_set<DocId>& candidates, uint32_t k,
                                          bool parallelize) const {
  std::vector<CappedScores> scores = scoreShards(queryTokens(query), parallelize);
  TopKHeap top(k);
  for (const CappedScores& shard_scores : scores) {
    shard_scores.forEachInMapOrder([&](DocId doc, float score) {
      if (candidates.contains(doc)) {
        top.offer(doc, score);
      }
    });
  }
  return top.takeSorted();
}

}  // namespace kestrin::search
