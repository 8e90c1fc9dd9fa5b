/*
 * Keeps a BM25 index in RocksDB: each token's postings in one column family, the document lengths
 * and the two totals in another. index, update and remove change lengths, totals and postings in
 * one transaction, so a failure before the commit changes none of them. A query fetches its
 * tokens' postings, drops the tokens that are too common, and hands the rest to OnDemandScores,
 * which reads document lengths through _doc_lens as it needs them. That table outlives
 * transactions, so a change to a stored length must be followed by forgetting it.
 */
#include "search/on_disk/OnDiskIndex.h"

#include <algorithm>
#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "dataset/TokenHashing.h"
#include "search/Bm25.h"
#include "search/on_disk/AppendDocCounts.h"
#include "search/on_disk/IncrementCounter.h"
#include "search/on_disk/StoredBytes.h"
#include "search/storage/SaveDir.h"
#include "search/storage/SavedRetriever.h"
#include "search/storage/StorageStatus.h"
#include "utils/ParallelLoop.h"

namespace kestrin::search {

namespace {

using namespace stored_bytes;
using storage::checkStatus;
using storage::throwStatus;

const std::string kNumDocs = "n_docs";
const std::string kSumDocLens = "sum_doc_lens";

// Below this cutoff no token is too common to score or keep.
constexpr int64_t kMinTokenCutoff = 1000;

IndexConfig storedConfig(const std::string& save_path) {
  return IndexConfig::fromArchive(*readMetadata(save_path)->get("config"));
}

ar::ArchivePtr metadataOf(const IndexConfig& config) {
  auto metadata = ar::Map::make();
  metadata->set("config", config.toArchive());
  return metadata;
}

}  // namespace

// Validates the configuration and prepares the directory before the
// database opens in it; tells how it opens. The documents of an index are
// found through the tokens they were indexed with, so a stored index
// reopens under any configuration of its own tokenizer, checked as load
// checks it before anything is written, and takes that configuration;
// another tokenizer would leave every document unfindable, and another kind
// of retriever's directory is not this index's to write into; both are
// refused, as is metadata that cannot be read.
OnDiskIndex::Prepared OnDiskIndex::preparedOpen(const std::string& save_path,
                                                const IndexConfig& config, bool write_metadata) {
  validateOccurrenceFraction(config.max_token_occurrence_frac);
  checkSaveDir(save_path);
  // load comes this way: the database must already exist, and the metadata is left alone.
  if (!write_metadata) {
    return {storage::Database::Open::kExisting, false};
  }
  SavedRetriever saved = savedRetriever(save_path);
  if (saved.kind == SavedKind::kNone) {
    // Written before the database exists. Should creating the database then fail, the folder holds
    // metadata alone, which the holdsOnlyMetadata test below lets a later open create in.
    writeMetadata(save_path, metadataOf(config));
    return {storage::Database::Open::kCreate, false};
  }
  if (saved.kind != SavedKind::kOnDiskIndex) {
    refuseSavedRetriever(save_path, saved.kind, /* other_configuration= */ false);
  }
  const IndexConfig stored = IndexConfig::fromArchive(*saved.metadata->get("config"));
  if (!sameTokenizer(stored, config)) {
    refuseSavedRetriever(save_path, SavedKind::kOnDiskIndex, /* other_configuration= */ true);
  }
  // The new metadata is written once the database is open, so that a
  // refused database leaves the folder as it was.
  return {holdsOnlyMetadata(save_path) ? storage::Database::Open::kCreate
                                       : storage::Database::Open::kExisting,
          !sameConfig(stored, config)};
}

namespace {

// The merge operators let a transaction add to a total or extend a token's postings without
// reading them. Document lengths share "counters" with the totals but are written with Put, not
// merged.
std::vector<storage::Database::Family> families() {
  return {{"default", nullptr},
          {"counters", std::make_shared<IncrementCounter>()},
          {"token_to_docs", std::make_shared<AppendDocCounts>()}};
}

// A posting packs id and count into one 64-bit entry, 40 bits for the id and 24 for the count, so
// a larger id would not fit. Callers check before opening a transaction.
void checkDocIds(const std::vector<DocId>& ids) {
  for (DocId id : ids) {
    if (id > kDocIdMask) {
      throw std::invalid_argument("Document id " + std::to_string(id) +
                                  " is too large for the on-disk index, which holds ids below "
                                  "2^40.");
    }
  }
}

void checkPostingCount(uint64_t count) {
  if (count > kMaxPostingCount) {
    throw std::invalid_argument(
        "A token occurs " + std::to_string(count) +
        " times in one document; the on-disk index holds counts below 2^24.");
  }
}

std::string postingsValue(uint32_t flag, const std::vector<uint64_t>& postings) {
  std::string value = encode(flag);
  value.reserve(kFlagBytes + postings.size() * kPostingBytes);
  for (uint64_t entry : postings) {
    value += encode(entry);
  }
  return value;
}

}  // namespace

// Delegating makes preparedOpen finish before any member is built, so a refused configuration or
// directory never reaches the opening of _database.
OnDiskIndex::OnDiskIndex(const std::string& save_path, const IndexConfig& config, bool read_only,
                         bool write_metadata)
    : OnDiskIndex(save_path, config, read_only, preparedOpen(save_path, config, write_metadata)) {}

OnDiskIndex::OnDiskIndex(const std::string& save_path, const IndexConfig& config, bool read_only,
                         Prepared prepared)
    : _save_path(save_path),
      _max_docs_to_score(config.max_docs_to_score),
      _max_token_occurrence_frac(config.max_token_occurrence_frac),
      _k1(config.k1),
      _b(config.b),
      _tokenizer(config.tokenizer),
      _database(save_path, families(), read_only, "open database", prepared.mode),
      _doc_lens(*_database.db(), counters()) {
  // Merging 0 creates the totals in a new database and leaves existing ones unchanged, so
  // readCounter finds them even before the first document is indexed. A read-only open cannot
  // write and relies on an earlier writable one.
  if (!read_only) {
    for (const auto& counter : {kNumDocs, kSumDocLens}) {
      checkStatus(
          _database.db()->Merge(rocksdb::WriteOptions(), counters(), counter, encode<int64_t>(0)),
          "merge");
    }
  }
  if (prepared.rewrite_metadata) {
    writeMetadata(save_path, metadataOf(config));
  }
}

// The configuration comes from the saved metadata, so queries are tokenized as the documents were.
std::shared_ptr<OnDiskIndex> OnDiskIndex::load(const std::string& save_path, bool read_only) {
  return std::make_shared<OnDiskIndex>(save_path, storedConfig(save_path), read_only,
                                       /* write_metadata= */ false);
}

std::vector<OnDiskIndex::CountedDoc> OnDiskIndex::countTokens(
    const std::vector<std::string>& docs) const {
  std::vector<CountedDoc> counted(docs.size());
  // Each iteration writes only its own element of `counted`, which is sized beforehand, so the
  // threads need no lock.
  parallel::forEach(docs.size(), [&](size_t i) {
    std::vector<uint32_t> tokens = dataset::hashTokens(_tokenizer->tokenize(docs[i]));
    for (uint32_t token : tokens) {
      counted[i].token_counts[token]++;
    }
    // Repeated tokens count towards the length: three tokens of which two are equal give a length
    // of 3 and counts of 2 and 1.
    counted[i].length = tokens.size();
  });
  // Runs after the parallel loop, so an excessive count throws on the calling thread, before the
  // caller has begun a transaction.
  for (const CountedDoc& doc : counted) {
    for (const auto& [token, count] : doc.token_counts) {
      checkPostingCount(count);
    }
  }
  return counted;
}

// Turns per-document counts into per-token postings, so that callers touch each token's stored
// value once per call however many documents contain it. `included` runs parallel to `ids`; update
// uses it to leave out documents the index does not hold.
OnDiskIndex::Postings OnDiskIndex::gatherPostings(const std::vector<DocId>& ids,
                                                  const std::vector<CountedDoc>& docs,
                                                  const std::vector<bool>& included) {
  Postings postings;
  for (size_t i = 0; i < ids.size(); i++) {
    if (!included[i]) {
      continue;
    }
    for (const auto& [token, count] : docs[i].token_counts) {
      postings[token].push_back(posting(ids[i], count));
    }
  }
  return postings;
}

void OnDiskIndex::index(const std::vector<DocId>& ids, const std::vector<std::string>& docs) {
  checkIdsMatchDocs(ids.size(), docs.size());
  _database.checkWritable();
  checkDocIds(ids);
  std::vector<CountedDoc> counted = countTokens(docs);

  auto transaction = _database.beginTransaction();
  int64_t total_length = 0;
  for (size_t i = 0; i < ids.size(); i++) {
    std::string key = docKey(ids[i]);
    std::string stored;
    // Locks the key as well as reading it, so no other transaction can add the same id before the
    // commit. An id given twice in one call is also refused, because the second read sees the
    // first one's Put.
    auto status = transaction->GetForUpdate(rocksdb::ReadOptions(), counters(), key, &stored);
    if (status.ok()) {
      throw std::runtime_error("Document with id " + std::to_string(ids[i]) +
                               " is already indexed.");
    }
    if (!status.IsNotFound()) {
      throwStatus(status, "txn get");
    }
    checkStatus(transaction->Put(counters(), key, encode<uint64_t>(counted[i].length)), "txn put");
    total_length += static_cast<int64_t>(counted[i].length);
  }
  checkStatus(transaction->Merge(counters(), kNumDocs, encode<int64_t>(int64_t(ids.size()))),
              "txn merge");
  checkStatus(transaction->Merge(counters(), kSumDocLens, encode<int64_t>(total_length)),
              "txn merge");
  Postings postings = gatherPostings(ids, counted, std::vector<bool>(ids.size(), true));
  for (const auto& [token, token_postings] : postings) {
    checkStatus(transaction->Merge(tokenToDocs(), tokenKey(token),
                                   postingsValue(kLiveFlag, token_postings)),
                "txn merge");
  }
  // The length table needs no forgetting here: a missing length throws before it can be kept, and
  // remove forgets the ids it deletes.
  storage::Database::commit(*transaction);
}

// Adds text to documents already indexed and skips unknown ids. Lengths and counts grow rather
// than being replaced: a document of length 10 given 4 more tokens has length 14, and a token it
// held twice that comes 3 more times gets a count of 5. An id given twice accumulates both texts,
// since the later step reads what the earlier one wrote.
void OnDiskIndex::update(const std::vector<DocId>& ids, const std::vector<std::string>& texts) {
  checkIdsMatchDocs(ids.size(), texts.size());
  _database.checkWritable();
  checkDocIds(ids);
  std::vector<CountedDoc> counted = countTokens(texts);

  auto transaction = _database.beginTransaction();
  std::vector<bool> indexed(ids.size(), false);
  int64_t added_length = 0;
  for (size_t i = 0; i < ids.size(); i++) {
    std::string key = docKey(ids[i]);
    std::string stored;
    auto status = transaction->GetForUpdate(rocksdb::ReadOptions(), counters(), key, &stored);
    if (status.IsNotFound()) {
      continue;
    }
    if (!status.ok()) {
      throwStatus(status, "txn get");
    }
    if (stored.size() != sizeof(uint64_t)) {
      throw std::invalid_argument("document length is corrupted");
    }
    indexed[i] = true;
    uint64_t length = decode<uint64_t>(stored) + counted[i].length;
    checkStatus(transaction->Put(counters(), key, encode(length)), "txn put");
    added_length += static_cast<int64_t>(counted[i].length);
  }
  checkStatus(transaction->Merge(counters(), kSumDocLens, encode<int64_t>(added_length)),
              "txn merge");

  for (const auto& [token, new_postings] : gatherPostings(ids, counted, indexed)) {
    std::string key = tokenKey(token);
    std::string value;
    auto status = transaction->GetForUpdate(rocksdb::ReadOptions(), tokenToDocs(), key, &value);
    if (status.IsNotFound()) {
      value = encode(kLiveFlag);
    } else if (!status.ok()) {
      throwStatus(status, "txn get");
    }
    for (uint64_t entry : new_postings) {
      // Counted anew for each entry, since an appended posting lengthens `value` and must be found
      // if the same document comes again.
      size_t held = postingCountOf(value);
      size_t i = 0;
      while (i < held && postingDoc(postingAt(value, i)) != postingDoc(entry)) {
        i++;
      }
      if (i == held) {
        value += encode(entry);
        continue;
      }
      uint64_t stored = postingAt(value, i);
      uint64_t count = postingCount(stored) + postingCount(entry);
      // Two counts that each fit can exceed the limit together: 2^23 and 2^23 add up to 2^24,
      // which is refused. Throwing here abandons the whole update.
      checkPostingCount(count);
      // A posting has a fixed size, so the new count overwrites the old entry in place and the
      // others keep their positions.
      value.replace(kFlagBytes + i * kPostingBytes, kPostingBytes,
                    encode(posting(postingDoc(stored), count)));
    }
    checkStatus(transaction->Put(tokenToDocs(), key, value), "txn put");
  }
  storage::Database::commit(*transaction);
  // Must follow the commit: a length forgotten sooner could be read again from the store, still
  // old, and kept.
  _doc_lens.forget(ids);
}

void OnDiskIndex::remove(const std::vector<DocId>& ids) {
  // Without this a repeated id would fail, because its length is already deleted at the second
  // read; the document total below also counts each id once.
  std::unordered_set<DocId> distinct(ids.begin(), ids.end());
  _database.checkWritable();

  auto transaction = _database.beginTransaction();
  int64_t removed_length = 0;
  for (DocId id : distinct) {
    std::string key = docKey(id);
    std::string stored;
    auto status = transaction->GetForUpdate(rocksdb::ReadOptions(), counters(), key, &stored);
    if (!status.ok() && !status.IsNotFound()) {
      throwStatus(status, "txn get");
    }
    // An id that is not indexed ends here too, and nothing is removed for the others.
    if (status.IsNotFound() || stored.size() != sizeof(uint64_t)) {
      throw std::runtime_error("document length corrupted");
    }
    removed_length += static_cast<int64_t>(decode<uint64_t>(stored));
    checkStatus(transaction->Delete(counters(), key), "txn delete");
  }

  // Nothing maps a document to its tokens, so every token's postings are scanned, however few ids
  // are removed. Changed values are collected and written once the iterator is gone, so that the
  // scan does not run over its own changes.
  std::vector<std::pair<std::string, std::string>> shortened;
  std::unique_ptr<rocksdb::Iterator> tokens(
      transaction->GetIterator(rocksdb::ReadOptions(), tokenToDocs()));
  for (tokens->SeekToFirst(); tokens->Valid(); tokens->Next()) {
    std::string_view value = tokens->value().ToStringView();
    // Copies the flag, or whatever there is of a value shorter than one. The kept bytes need their
    // own string because `value` is a view that lasts only until the iterator moves.
    std::string kept(value.substr(0, std::min(value.size(), kFlagBytes)));
    size_t held = postingCountOf(value);
    for (size_t i = 0; i < held; i++) {
      uint64_t entry = postingAt(value, i);
      if (!distinct.contains(postingDoc(entry))) {
        kept += encode(entry);
      }
    }
    // Only tokens that lost a posting are rewritten. One that lost its last posting keeps its key,
    // with the flag alone.
    if (kept.size() < value.size()) {
      shortened.emplace_back(tokens->key().ToString(), std::move(kept));
    }
  }
  // Checked before any Put: a scan cut short by an error would leave removed documents in the
  // tokens it never reached.
  checkStatus(tokens->status(), "txn iterate");
  tokens.reset();
  for (const auto& [key, value] : shortened) {
    checkStatus(transaction->Put(tokenToDocs(), key, value), "txn put");
  }
  checkStatus(transaction->Merge(counters(), kSumDocLens, encode<int64_t>(-removed_length)),
              "txn merge");
  checkStatus(transaction->Merge(counters(), kNumDocs, encode<int64_t>(-int64_t(distinct.size()))),
              "txn merge");
  storage::Database::commit(*transaction);
  _doc_lens.forget(std::vector<DocId>(distinct.begin(), distinct.end()));
}

// Replaces the postings of overly common tokens with the pruned flag. They do not come back:
// AppendDocCounts reduces later merges into such a token to the flag. With a cutoff of 1000, a
// token in 1001 documents is pruned; one in exactly 1000 stays stored, though score passes it over
// until the cutoff rises.
void OnDiskIndex::prune() {
  int64_t cutoff = tokenCutoff(readCounter(kNumDocs));
  rocksdb::WriteBatch batch;
  std::unique_ptr<rocksdb::Iterator> tokens(
      _database.db()->NewIterator(rocksdb::ReadOptions(), tokenToDocs()));
  for (tokens->SeekToFirst(); tokens->Valid(); tokens->Next()) {
    if (int64_t(postingCountOf(tokens->value().ToStringView())) > cutoff) {
      checkStatus(batch.Put(tokenToDocs(), tokens->key(), encode(kPrunedFlag)), "add put to batch");
    }
  }
  checkStatus(tokens->status(), "iterate");
  // An open iterator pins the data it reads, so it is released before the compaction that is to
  // drop the replaced postings from disk.
  tokens.reset();
  checkStatus(_database.db()->Write(rocksdb::WriteOptions(), &batch), "write batch");
  checkStatus(
      _database.db()->CompactRange(rocksdb::CompactRangeOptions(), tokenToDocs(), nullptr, nullptr),
      "compact");
}

// The length entry is what marks a document as indexed: index writes one even for a document
// without tokens, and remove deletes it.
bool OnDiskIndex::contains(DocId id) const {
  std::string value;
  auto status = _database.db()->Get(rocksdb::ReadOptions(), counters(), docKey(id), &value);
  if (status.IsNotFound()) {
    return false;
  }
  checkStatus(status, "get");
  return true;
}

uint64_t OnDiskIndex::size() const { return static_cast<uint64_t>(readCounter(kNumDocs)); }

void OnDiskIndex::save(const std::string& save_path) const {
  checkSaveDir(save_path);
  _database.saveCopy(save_path, {kMetadataFile});
}

int64_t OnDiskIndex::readCounter(const std::string& key) const {
  std::string value;
  checkStatus(_database.db()->Get(rocksdb::ReadOptions(), counters(), key, &value), "get");
  if (value.size() != sizeof(int64_t)) {
    throw std::invalid_argument("Value of " + key + " is corrupted.");
  }
  return decode<int64_t>(value);
}

// The fraction of the documents, rounded down, but at least kMinTokenCutoff: at 0.5, 50,000
// documents give 25,000, while 1,500 give 750, which is raised to 1000.
int64_t OnDiskIndex::tokenCutoff(int64_t n_docs) const {
  auto cutoff = static_cast<int64_t>(static_cast<float>(n_docs) * _max_token_occurrence_frac);
  return cutoff <= kMinTokenCutoff ? kMinTokenCutoff : cutoff;
}

OnDemandScores OnDiskIndex::score(const std::string& query) const {
  std::vector<uint32_t> tokens = dataset::hashTokens(_tokenizer->tokenize(query));
  std::vector<std::string> keys;
  keys.reserve(tokens.size());
  for (uint32_t token : tokens) {
    keys.push_back(tokenKey(token));
  }
  std::vector<rocksdb::Slice> key_slices(keys.begin(), keys.end());
  std::vector<std::string> values;
  std::vector<rocksdb::Status> statuses = _database.db()->MultiGet(
      rocksdb::ReadOptions(), std::vector<rocksdb::ColumnFamilyHandle*>(keys.size(), tokenToDocs()),
      key_slices, &values);

  int64_t n_docs = readCounter(kNumDocs);
  int64_t sum_doc_lens = readCounter(kSumDocLens);
  int64_t cutoff = tokenCutoff(n_docs);

  // Pairs a token's position in the query with its idf. The position finds its value and status,
  // as MultiGet answers in key order, and a token repeated in the query is selected once per
  // occurrence.
  std::vector<std::pair<size_t, float>> selected;
  for (size_t i = 0; i < tokens.size(); i++) {
    if (statuses[i].IsNotFound()) {
      continue;
    }
    if (!statuses[i].ok()) {
      throwStatus(statuses[i], "batch get");
    }
    if (tokenFlag(values[i]) == kPrunedFlag) {
      continue;
    }
    auto doc_freq = static_cast<int64_t>(postingCountOf(values[i]));
    if (doc_freq >= cutoff) {
      continue;
    }
    selected.emplace_back(i, bm25Idf(double(n_docs), double(doc_freq)));
  }
  // Tokens with the highest idf are walked first, so when _max_docs_to_score limits the documents
  // admitted, theirs are the first to be offered a place.
  std::sort(selected.begin(), selected.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });

  // An upper limit on the documents reached, as one may appear under several tokens: postings of 3
  // and 5 reach at most 8.
  size_t postings = 0;
  for (const auto& [position, token_idf] : selected) {
    postings += postingCountOf(values[position]);
  }
  OnDemandScores::Bm25 bm25{_k1, _b, 0.0F, 0.0F};
  // With nothing selected both stay 0, which no score reads because no posting is added below.
  // Otherwise a total length of 600 over 4 documents averages 150 and gives 1/150.
  if (!selected.empty()) {
    bm25.n_selected = static_cast<float>(selected.size());
    bm25.inv_avg_len = 1 / (static_cast<float>(sum_doc_lens) / static_cast<float>(n_docs));
  }
  // The reader captures this index, so the scores must not outlive it; query and rank use them up
  // before returning.
  OnDemandScores scores(_max_docs_to_score, postings, bm25,
                        [this](DocId doc) { return _doc_lens.at(doc); });
  std::unordered_set<uint32_t> walked;
  for (const auto& [position, token_idf] : selected) {
    const std::string& value = values[position];
    // A repeated token scores again but must not raise the document's minimum length again. A
    // count of 3 walked twice proves 3 tokens, not 6, and too high a minimum would put the score's
    // bound below the true score.
    bool repeat = !walked.insert(tokens[position]).second;
    size_t held = postingCountOf(value);
    for (size_t i = 0; i < held; i++) {
      uint64_t entry = postingAt(value, i);
      scores.add(postingDoc(entry), postingCount(entry), token_idf, repeat);
    }
  }
  return scores;
}

std::vector<DocScore> OnDiskIndex::query(const std::string& query, uint32_t k,
                                         bool parallelize) const {
  return score(query).topK(k);
}

std::vector<DocScore> OnDiskIndex::rank(const std::string& query,
                                        const std::unordered_set<DocId>& candidates, uint32_t k,
                                        bool parallelize) const {
  // Candidates are applied after admission, so one that the limit on scored documents turned away
  // is missing from the result.
  return score(query).topK(candidates, k);
}

}  // namespace kestrin::search
