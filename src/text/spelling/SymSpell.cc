/*
 * Builds, queries and stores a spelling dictionary: words with counts, and an index that leads
 * from the hashed deletes of a word's prefix back to the word. The loaders split lines and pass
 * words to createDictionaryEntry, which holds rare ones back until they reach the count threshold.
 * Deletes of admitted words are staged during a load and committed at its end. The index carries
 * its own copy of the counts, so noteCount and countTerms must keep it in step with _words.
 * Loading a stored engine repeats the parameter checks before filling the maps.
 */
#include "archive/BinaryArchives.h"

#include "text/spelling/SymSpell.h"

#include <cereal/types/string.hpp>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "archive/ArchiveTree.h"
#include "text/spelling/FlatMapBytes.h"
#include "text/spelling/WordExtraction.h"
#include "text/spelling/deletes/DeleteQueue.h"
#include "text/spelling/lookup/CompoundLookup.h"
#include "text/spelling/lookup/SingleWordLookup.h"
#include "text/spelling/lookup/WordSegmentation.h"
#include "utils/parsing/NumberParsing.h"
#include "utils/parsing/Validation.h"

namespace kestrin {

namespace {

constexpr int32_t kLoadStagingCapacity = 16384;

constexpr const char* kInvalidAlgorithm = "Invalid distance algorithm in spell checker.";

// Counts saturate at the 32-bit maximum, not the 64-bit one.
constexpr int64_t kMaxSummedCount = 2147483647;

// Compares against the room left instead of adding first, so the sum cannot overflow. With
// 2147483640 stored there is room for 7, so adding 10 gives 2147483647.
int64_t saturatingSum(int64_t stored, int64_t added) {
  // Only a first count can lie above the maximum; adding keeps it as it is.
  if (stored >= kMaxSummedCount) {
    return stored;
  }
  return added < kMaxSummedCount - stored ? stored + added : kMaxSummedCount;
}

// Fields as reading separator-terminated fields from the line gives them: an
// empty line has none and a separator at the end adds no empty field.
std::vector<std::string> splitFields(const std::string& line, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  // With ',' as separator, "a,,b," gives "a", "" and "b": an empty field between separators is
  // kept, and the loop ends once start reaches the end of the line.
  while (start < line.size()) {
    const size_t end = line.find(separator, start);
    if (end == std::string::npos) {
      fields.push_back(line.substr(start));
      break;
    }
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// Negative indexes must be refused up front, because fieldsCover only tests the upper end and
// would let them through to the field access.
void checkIndexes(int32_t termIndex, int32_t countIndex) {
  if (termIndex < 0) {
    throw std::invalid_argument("termIndex");
  }
  if (countIndex < 0) {
    throw std::invalid_argument("countIndex");
  }
}

// Whether the line holds the fields the indexes name; warns when it does not.
bool fieldsCover(const std::vector<std::string>& fields, int64_t lastTermIndex, int32_t countIndex,
                 uint64_t lineNumber, const char* file) {
  // Both sides are signed 64-bit, so an index near the int32 maximum compares correctly.
  if (lastTermIndex < static_cast<int64_t>(fields.size()) &&
      countIndex < static_cast<int64_t>(fields.size())) {
    return true;
  }
  std::cerr << "Warning: skipping line " << lineNumber << " of the " << file << ": its "
            << fields.size() << " fields do not reach field "
            << std::max<int64_t>(lastTermIndex, countIndex) << "." << std::endl;
  return false;
}

// These names are written to archives and read back by algorithmOfName, so the two functions must
// change together.
const char* algorithmName(DistanceAlgorithm algorithm) {
  return algorithm == LevenshteinDistance ? "LevenshteinDistance" : "DamerauOSADistance";
}

DistanceAlgorithm algorithmOfName(const std::string& name) {
  if (name == "DamerauOSADistance") {
    return DamerauOSADistance;
  }
  if (name == "LevenshteinDistance") {
    return LevenshteinDistance;
  }
  throw std::invalid_argument(kInvalidAlgorithm);
}

// Going through uint32_t keeps a negative value from filling the upper half: -1 becomes
// 4294967295. lowBits turns it back into -1.
uint64_t zeroExtended(int32_t value) { return static_cast<uint32_t>(value); }

using StoredWordCounts = std::unordered_map<std::string, int64_t>;

// Filled in word order, so that the stored map iterates, and is written, in
// an order that depends on its words alone.
StoredWordCounts inWordOrder(const SymSpell::WordCounts& words) {
  // Pointers are sorted instead of copied strings; they hold because the map is not changed
  // meanwhile.
  std::vector<const SymSpell::WordCounts::value_type*> entries;
  entries.reserve(words.size());
  for (const auto& entry : words) {
    entries.push_back(&entry);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  StoredWordCounts stored;
  // Room is made before the first insertion, so no rehash in the middle can disturb the order.
  stored.reserve(entries.size());
  for (const auto* entry : entries) {
    stored.emplace(*entry);
  }
  return stored;
}

SymSpell::WordCounts flatCopy(const StoredWordCounts& stored) {
  return SymSpell::WordCounts(stored.begin(), stored.end());
}

// Keeps the lower 32 bits and reads them as signed, the reverse of zeroExtended. Any higher bits
// are dropped without an error.
int32_t lowBits(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// A string and a count take at least a length and eight bytes.
constexpr uint64_t kMinWordCountBytes = sizeof(uint64_t) + sizeof(int64_t);
// A hash and a list take at least four bytes and a count.
constexpr uint64_t kMinDeleteEntryBytes = sizeof(int32_t) + sizeof(uint64_t);

template <class BinaryArchive>
SymSpell::WordCounts loadWordCounts(BinaryArchive& archive) {
  // The count comes first in the stream, followed by that many pairs of word and count.
  const uint64_t count = ar::loadCount(archive, kMinWordCountBytes);
  SymSpell::WordCounts words;
  words.reserve(count);
  for (uint64_t i = 0; i < count; i++) {
    std::string word;
    int64_t wordCount;
    archive(word, wordCount);
    // A repeated word keeps its first count, since emplace leaves an existing entry alone.
    words.emplace(std::move(word), wordCount);
  }
  return words;
}

template <class BinaryArchive>
DeleteIndexPtr loadDeleteIndex(BinaryArchive& archive) {
  uint32_t id;
  archive(id);
  // In cereal's shared-pointer format an id of 0 means null, and the top bit marks an object whose
  // content follows at once.
  if (id == 0) {
    return nullptr;
  }
  // An engine owns its index, so a stored index is never met twice.
  if ((id & cereal::detail::msb_32bit) == 0) {
    throw std::runtime_error(
        "Corrupt archive: the spell checker's delete index refers to an earlier object.");
  }
  auto index = std::make_shared<DeleteIndex>();
  // The object is registered by hand because the index is not read through cereal's own
  // shared-pointer loading, which would do this itself.
  archive.registerSharedPointer(id, index);
  const uint64_t hashes = ar::loadCount(archive, kMinDeleteEntryBytes);
  index->reserve(hashes, 0);
  for (uint64_t i = 0; i < hashes; i++) {
    int32_t hash;
    archive(hash);
    const uint64_t length = ar::loadCount(archive, sizeof(uint64_t));
    std::vector<std::string> words(length);
    for (auto& word : words) {
      archive(word);
    }
    // A repeated hash keeps its first list, as a map's emplace does.
    if (!index->contains(hash)) {
      index->assign(hash, words);
    }
  }
  return index;
}

constexpr uint8_t kMaxCompactLevel = 16;

// Each level gives up one more hash bit: level 0 gives 0x7FFFFFFC and level 16 gives 0x7FFC. The
// two lowest bits stay clear for the length that deleteHash puts there, and the clear top bit
// keeps hashes non-negative.
uint32_t compactMaskOf(uint8_t compactLevel) { return (UINT32_C(0x1FFFFFFF) >> compactLevel) << 2; }

// The constructor's checks, in its order; the loaders run them on the stored
// values too, so that a file never builds an engine construction refuses.
void checkParameters(int32_t initialCapacity, int32_t maxDictionaryEditDistance,
                     int32_t prefixLength, int64_t countThreshold) {
  if (initialCapacity < 0) {
    throw std::invalid_argument("initialCapacity");
  }
  if (maxDictionaryEditDistance < 0) {
    throw std::invalid_argument("maxDictionaryEditDistance");
  }
  // The prefix must be longer than the edit distance, so that even the deepest delete leaves at
  // least one byte. A distance of 2 needs a prefix of 3 or more.
  if (prefixLength < 1 || prefixLength <= maxDictionaryEditDistance) {
    throw std::invalid_argument("prefixLength");
  }
  // The constructor takes the threshold as a 32-bit value.
  if (countThreshold < 0 || countThreshold > INT32_MAX) {
    throw std::invalid_argument("countThreshold");
  }
}

// A stored mask must be one that a compact level gives.
void checkCompactMask(uint32_t compactMask) {
  // Only the mask is stored, not the level, so the levels are tried one by one.
  for (uint8_t level = 0; level <= kMaxCompactLevel; level++) {
    if (compactMask == compactMaskOf(level)) {
      return;
    }
  }
  throw std::invalid_argument("compactLevel");
}

// Returns false when the file cannot be opened, and otherwise whatever the loader returns. Binary
// mode hands the bytes over without translating line ends.
template <class Load>
bool loadFile(const std::string& path, Load load) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) {
    return false;
  }
  return load(stream);
}

}  // namespace

SymSpell::SymSpell(int32_t initialCapacity, int32_t maxDictionaryEditDistance, int32_t prefixLength,
                   int32_t countThreshold, uint8_t compactLevel) {
  // The checks run before anything is reserved, so a refused argument costs no allocation.
  checkParameters(initialCapacity, maxDictionaryEditDistance, prefixLength, countThreshold);
  if (compactLevel > kMaxCompactLevel) {
    throw std::invalid_argument("compactLevel");
  }
  // The size is worked out and checked ahead of the reserve call below, which would otherwise be
  // the first to meet an impossible capacity.
  util::checkedArrayBytes({constructionBytes(initialCapacity)}, 1, "initialCapacity");
  _initialCapacity = initialCapacity;
  _words.reserve(initialCapacity);
  _maxDictionaryEditDistance = maxDictionaryEditDistance;
  _prefixLength = prefixLength;
  _countThreshold = countThreshold;
  _compactMask = compactMaskOf(compactLevel);
}

// A negative capacity counts as zero here, so the function can be called with a value that has not
// been checked yet.
uint64_t SymSpell::constructionBytes(int32_t initialCapacity) {
  // A word and its count in each slot, and up to about twice as many slots
  // as words.
  return reservedFlatMapBytes<WordCounts>(std::max(initialCapacity, 0));
}

// Lookups and index building must both use this hash, and saved indexes hold its results, so any
// change to it makes stored indexes unusable.
int32_t SymSpell::deleteHash(std::string_view text) const {
  uint32_t hash = 2166136261U;
  for (const char c : text) {
    // Bytes enter sign-extended, as saved indexes were built.
    hash = (hash ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)))) * 16777619U;
  }
  // The two lowest bits hold the length, capped at 3: the empty text ends in 0, "a" in 1, "ab" in
  // 2 and longer texts in 3. Texts that differ in this capped length therefore never share a hash.
  return static_cast<int32_t>((hash & _compactMask) |
                              static_cast<uint32_t>(std::min<size_t>(text.size(), 3)));
}

// Calls visit with the word's prefix itself and then with its deletes, using the queue both as the
// work list and as the output. The prefix is counted in bytes, so it may end inside a multi-byte
// character.
template <class Visit>
void SymSpell::forEachDelete(std::string_view word, Visit visit) const {
  const std::string_view prefix = word.substr(0, _prefixLength);
  DeleteQueue deletes;
  deletes.reset(prefix);
  // A word this short can lose all its bytes within the limit: at distance 2, "ab" also gets the
  // empty string, while "abc" does not.
  if (word.size() <= static_cast<size_t>(_maxDictionaryEditDistance)) {
    deletes.add("");
  }
  // A delete's depth is its length below the prefix's, so taking the
  // queue in order deletes breadth first. The single deletions are made
  // even at distance 0; the empty string comes only from a short word.
  const size_t depths = std::max(_maxDictionaryEditDistance, 1);
  // The size is read again on each pass because the loop body appends to the queue.
  for (size_t i = 0; i < deletes.size(); i++) {
    const size_t length = deletes[i].size();
    // With a prefix of 7 and distance 2, strings of length 7 and 6 are shortened further, while
    // those of length 5 are only visited. One-byte strings are not shortened, which would produce
    // the empty string.
    if (length >= 2 && prefix.size() - length < depths) {
      for (size_t position = 0; position < length; position++) {
        deletes.addWithout(i, position);
      }
    }
    visit(deletes[i]);
  }
}

// The set folds equal deletes into one: removing either "a" from "aab" leaves "ab".
std::unordered_set<std::string> SymSpell::prefixDeletes(const std::string& word) const {
  std::unordered_set<std::string> deletes;
  forEachDelete(word, [&](std::string_view del) { deletes.emplace(del); });
  return deletes;
}

// Adds to a word's count and returns true only when the word newly enters _words. With a threshold
// of 3, three calls with count 1 first hold the word at 1, then at 2, and on the third move it to
// _words with 3. The staging pointer may be null, in which case deletes go straight to the index.
bool SymSpell::createDictionaryEntry(const std::string& key, int64_t count,
                                     DeleteStaging* staging) {
  if (count <= 0) {
    // Without a threshold, a count of zero or less still admits the word, with a count of 0.
    if (_countThreshold > 0) {
      return false;
    }
    count = 0;
  }
  // With a threshold of 0 or 1 every count that gets here suffices, so nothing is held back and
  // the search is saved.
  auto below = _countThreshold > 1 ? _belowThresholdWords.find(key) : _belowThresholdWords.end();
  if (below != _belowThresholdWords.end()) {
    count = saturatingSum(below->second, count);
    if (count < _countThreshold) {
      below->second = count;
      return false;
    }
    // The word leaves the waiting map before it is added to _words below, so it is never in both.
    _belowThresholdWords.erase(below);
  } else if (auto known = _words.find(key); known != _words.end()) {
    known->second = saturatingSum(known->second, count);
    // The word is indexed already, so only the count copied into the index needs renewing.
    noteCount(key, known->second);
    return false;
  } else if (count < _countThreshold) {
    _belowThresholdWords.emplace(key, count);
    return false;
  }

  _words.emplace(key, count);
  // Measured in bytes, and it only grows. Single-word lookups refuse inputs too far above it, and
  // segmentation takes it as the default word length.
  _maxDictionaryWordLength = std::max<uint32_t>(_maxDictionaryWordLength, key.size());
  indexDeletes(key, staging);
  // This must follow indexDeletes, which gives the word its number when writing directly. With
  // staging, a new word may have no number yet, and commitStaging supplies its count later.
  noteCount(key, count);
  return true;
}

void SymSpell::noteCount(const std::string& word, int64_t count) {
  if (!_deletes) {
    return;
  }
  // A word the index does not know yet is passed over without an error.
  if (const auto term = _deletes->numberOf(word)) {
    _deletes->setCount(*term, count);
  }
}

// Copies the count of each indexed term afresh from _words; a term not found there gets 0. The
// index must exist, as the pointer is not tested.
void SymSpell::countTerms() {
  for (uint32_t term = 0; term < _deletes->termCount(); term++) {
    const auto entry = _words.find(_deletes->term(term));
    _deletes->setCount(term, entry == _words.end() ? 0 : entry->second);
  }
}

void SymSpell::indexDeletes(const std::string& key, DeleteStaging* staging) {
  if (staging) {
    // The staging area keeps a copy of the word under each of its hashes until the commit.
    forEachDelete(key, [&](std::string_view del) { staging->add(deleteHash(del), key); });
    return;
  }
  if (!_deletes) {
    _deletes = std::make_shared<DeleteIndex>();
  }
  // The word is stored once and gets a number; the lists under its hashes hold that number instead
  // of the text.
  const uint32_t term = _deletes->intern(key);
  forEachDelete(key, [&](std::string_view del) { _deletes->extend(deleteHash(del), 1)[0] = term; });
}

bool SymSpell::loadDictionary(const std::string& path, int32_t termIndex, int32_t countIndex,
                              char separator) {
  // Checked before the file is opened, so a bad index throws even when the path does not exist.
  checkIndexes(termIndex, countIndex);
  return loadFile(path, [&](std::istream& stream) {
    return loadDictionary(stream, termIndex, countIndex, separator);
  });
}

bool SymSpell::loadDictionary(std::istream& stream, int32_t termIndex, int32_t countIndex,
                              char separator) {
  checkIndexes(termIndex, countIndex);
  DeleteStaging staging(kLoadStagingCapacity);
  try {
    std::string line;
    for (uint64_t lineNumber = 1; std::getline(stream, line); lineNumber++) {
      const auto fields = splitFields(line, separator);
      // A line with fewer than two fields is taken whole as a word seen once, so a plain word list
      // loads too.
      if (fields.size() < 2) {
        createDictionaryEntry(line, 1, &staging);
      } else if (fieldsCover(fields, termIndex, countIndex, lineNumber, "word-count file")) {
        // An exception from the parsing ends the load here, whereas loadBigramCounts goes on with
        // a count of 0.
        const int64_t count = util::parseInt64Prefix(fields[countIndex]);
        createDictionaryEntry(fields[termIndex], count, &staging);
      }
    }
  } catch (...) {
    // The words read so far stay, so their deletes must reach the index too.
    commitStaging(staging);
    throw;
  }
  commitStaging(staging);
  return hasDeletes();
}

bool SymSpell::loadBigramCounts(const std::string& path, int32_t termIndex, int32_t countIndex,
                                char separator) {
  checkIndexes(termIndex, countIndex);
  return loadFile(path, [&](std::istream& stream) {
    return loadBigramCounts(stream, termIndex, countIndex, separator);
  });
}

// Reads counts of word pairs. With a space as separator the pair itself spans two fields: "new
// york 500" with indexes 0 and 2 gives "new york" and 500. With a tab, "new york" is a single
// field and the indexes are 0 and 1.
bool SymSpell::loadBigramCounts(std::istream& stream, int32_t termIndex, int32_t countIndex,
                                char separator) {
  checkIndexes(termIndex, countIndex);
  const bool pairOfFields = separator == ' ';
  const size_t needed = pairOfFields ? 3 : 2;
  // Added in 64 bits, so the largest termIndex does not wrap round to a negative field number.
  const int64_t lastTermIndex = static_cast<int64_t>(termIndex) + (pairOfFields ? 1 : 0);
  std::string line;
  for (uint64_t lineNumber = 1; std::getline(stream, line); lineNumber++) {
    const auto fields = splitFields(line, separator);
    std::string key = line;
    int64_t count = 1;
    // Shorter lines keep the defaults set above: the whole line is the pair, with a count of 1.
    if (fields.size() >= needed) {
      if (!fieldsCover(fields, lastTermIndex, countIndex, lineNumber, "word-pair file")) {
        continue;
      }
      key = pairOfFields ? fields[termIndex] + " " + fields[termIndex + 1] : fields[termIndex];
      try {
        count = util::parseInt64Prefix(fields[countIndex]);
      } catch (const std::exception&) {
        std::cout << "Cannot convert " << fields[countIndex] << " to integer\n" << std::flush;
        count = 0;
      }
    }
    // The first count of a pair stays; unlike word counts, later lines for the same pair are not
    // added up.
    _bigramCounts.try_emplace(std::move(key), count);
    _minBigramCount = std::min(_minBigramCount, count);
  }
  // Tells whether any pairs are held at all, including those from earlier loads.
  return !_bigramCounts.empty();
}

bool SymSpell::buildFromCorpus(const std::string& path) {
  return loadFile(path, [&](std::istream& stream) { return buildFromCorpus(stream); });
}

// Each occurrence adds 1, so a word's count is its frequency in the corpus, and it enters the
// dictionary once it has occurred as often as the threshold asks.
bool SymSpell::buildFromCorpus(std::istream& stream) {
  DeleteStaging staging(kLoadStagingCapacity);
  std::string line;
  while (std::getline(stream, line)) {
    for (const auto& word : extractWords(line)) {
      createDictionaryEntry(word, 1, &staging);
    }
  }
  commitStaging(staging);
  return hasDeletes();
}

void SymSpell::commitStaging(const DeleteStaging& staging) {
  // An index is created even when nothing was staged, so after a load the pointer is set.
  if (!_deletes) {
    _deletes = std::make_shared<DeleteIndex>();
  }
  staging.commitTo(*_deletes);
  // Words staged in this load had no number while their counts were changing, so the counts are
  // copied only now that the commit is done.
  countTerms();
}

std::vector<SpellSuggestion> SymSpell::lookup(const std::string& input,
                                              SpellVerbosity verbosity) const {
  return lookup(input, verbosity, _maxDictionaryEditDistance, false);
}

std::vector<SpellSuggestion> SymSpell::lookup(const std::string& input, SpellVerbosity verbosity,
                                              int32_t maxEditDistance) const {
  return lookup(input, verbosity, maxEditDistance, false);
}

std::vector<SpellSuggestion> SymSpell::lookup(const std::string& input, SpellVerbosity verbosity,
                                              int32_t maxEditDistance, bool includeUnknown) const {
  // The working state lives in a temporary object, so the engine itself is only read.
  return SingleWordLookup(*this, input, verbosity, maxEditDistance).run(includeUnknown);
}

std::vector<SpellSuggestion> SymSpell::lookupCompound(const std::string& input) const {
  return lookupCompound(input, _maxDictionaryEditDistance);
}

std::vector<SpellSuggestion> SymSpell::lookupCompound(const std::string& input,
                                                      int32_t maxEditDistance) const {
  return {compoundLookup(*this, input, maxEditDistance)};
}

Composition SymSpell::wordSegmentation(const std::string& input) const {
  return wordSegmentation(input, _maxDictionaryEditDistance);
}

Composition SymSpell::wordSegmentation(const std::string& input, int32_t maxEditDistance) const {
  // Without an explicit limit, a segment may be as long as the longest dictionary word.
  return wordSegmentation(input, maxEditDistance, static_cast<int32_t>(_maxDictionaryWordLength));
}

Composition SymSpell::wordSegmentation(const std::string& input, int32_t maxEditDistance,
                                       int32_t maxSegmentationWordLength) const {
  return segmentWords(*this, input, maxEditDistance, maxSegmentationWordLength);
}

// Stores the parameters, both word maps and, if present, the index under names that fromArchive
// reads back. Bigram counts are not among the entries, so they have to be loaded again afterwards.
ar::ArchivePtr SymSpell::toArchive() const {
  auto map = ar::Map::make();
  map->set("initial_capacity", ar::u64(zeroExtended(_initialCapacity)));
  map->set("max_dictionary_edit_distance", ar::u64(zeroExtended(_maxDictionaryEditDistance)));
  map->set("prefix_length", ar::u64(zeroExtended(_prefixLength)));
  map->set("count_threshold", ar::u64(static_cast<uint64_t>(_countThreshold)));
  map->set("compact_mask", ar::u64(_compactMask));
  map->set("distance_algorithm", ar::str(algorithmName(_distanceAlgorithm)));
  map->set("max_dictionary_word_length", ar::u64(_maxDictionaryWordLength));
  // The entry is left out when there is no index, and fromArchive takes its absence to mean the
  // same.
  if (_deletes) {
    std::unordered_map<int64_t, std::vector<std::string>> deletes;
    deletes.reserve(_deletes->size());
    // Hashes are visited in sorted order, so that the order of insertion does not depend on how
    // the index was built.
    for (const int32_t hash : _deletes->sortedHashes()) {
      // The lists go out as words, not as term numbers, which mean something only within one
      // index.
      deletes.emplace(hash, _deletes->words(hash));
    }
    map->set("deletes", ar::mapI64VecStr(std::move(deletes)));
  }
  map->set("words", ar::mapStrI64(inWordOrder(_words)));
  map->set("below_threshold_words", ar::mapStrI64(inWordOrder(_belowThresholdWords)));
  return map;
}

SymSpell SymSpell::fromArchive(const ar::Archive& archive) {
  SymSpell engine;
  engine._initialCapacity = lowBits(archive.getAs<uint64_t>("initial_capacity"));
  engine._maxDictionaryEditDistance =
      lowBits(archive.getAs<uint64_t>("max_dictionary_edit_distance"));
  engine._prefixLength = lowBits(archive.getAs<uint64_t>("prefix_length"));
  // The threshold keeps all 64 bits, so the check below can refuse a value above the 32-bit range
  // instead of seeing a shortened one.
  engine._countThreshold = static_cast<int64_t>(archive.getAs<uint64_t>("count_threshold"));
  engine._compactMask = static_cast<uint32_t>(archive.getAs<uint64_t>("compact_mask"));
  engine._maxDictionaryWordLength =
      static_cast<uint32_t>(archive.getAs<uint64_t>("max_dictionary_word_length"));
  // Done before the maps are copied, so bad parameters are refused before the larger work starts.
  engine.checkStoredParameters();
  engine._words = flatCopy(archive.getAs<StoredWordCounts>("words"));
  engine._belowThresholdWords = flatCopy(archive.getAs<StoredWordCounts>("below_threshold_words"));
  engine._distanceAlgorithm = algorithmOfName(archive.getAs<std::string>("distance_algorithm"));
  if (archive.contains("deletes")) {
    const auto& stored =
        archive.getAs<std::unordered_map<int64_t, std::vector<std::string>>>("deletes");
    engine._deletes = std::make_shared<DeleteIndex>();
    engine._deletes->reserve(stored.size(), 0);
    // Keys alike in their low bits: the last met wins, as assignment gives.
    for (const auto& [hash, words] : stored) {
      engine._deletes->assign(lowBits(static_cast<uint64_t>(hash)), words);
    }
    // Counts are not stored with the index; they come from _words, which must therefore be filled
    // first.
    engine.countTerms();
  }
  return engine;
}

void SymSpell::checkStoredParameters() const {
  checkParameters(_initialCapacity, _maxDictionaryEditDistance, _prefixLength, _countThreshold);
  checkCompactMask(_compactMask);
}

// Reads the parameters, the index, the words and the words below the threshold, in exactly that
// order. The stream carries no names, so changing the order or a field's type here breaks existing
// files.
template <class BinaryArchive>
SymSpell SymSpell::loadBinary(BinaryArchive& archive) {
  SymSpell engine;
  int32_t algorithm;
  // The algorithm is read as a plain integer, so that its value can be tested before it becomes an
  // enum.
  archive(engine._initialCapacity, engine._maxDictionaryEditDistance, engine._prefixLength,
          engine._countThreshold, engine._compactMask, algorithm, engine._maxDictionaryWordLength);
  engine.checkStoredParameters();
  // Refused here rather than inside a lookup on a worker thread.
  if (algorithm != LevenshteinDistance && algorithm != DamerauOSADistance) {
    throw std::invalid_argument(kInvalidAlgorithm);
  }
  engine._distanceAlgorithm = static_cast<DistanceAlgorithm>(algorithm);
  engine._deletes = loadDeleteIndex(archive);
  // Both maps have the same layout, so swapping these two reads would raise no error but exchange
  // admitted and held-back words.
  engine._words = loadWordCounts(archive);
  engine._belowThresholdWords = loadWordCounts(archive);
  if (engine._deletes) {
    engine.countTerms();
  }
  return engine;
}

// The template's body is visible only in this file, so each archive type that callers use needs
// its instantiation here, or linking fails.
template SymSpell SymSpell::loadBinary(ar::BinaryInputArchive&);
template SymSpell SymSpell::loadBinary(ar::PortableBinaryInputArchive&);

}  // namespace kestrin
