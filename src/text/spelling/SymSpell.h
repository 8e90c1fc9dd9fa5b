#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "archive/Archive.h"
#include "text/spelling/deletes/DeleteIndex.h"
#include "text/spelling/deletes/DeleteStaging.h"
#include "text/spelling/distance/DistanceAlgorithm.h"
#include "text/spelling/lookup/Composition.h"
#include "text/spelling/lookup/SpellSuggestion.h"
#include "text/spelling/lookup/SpellVerbosity.h"

namespace kestrin {

// The dictionary of the spelling corrector: a count per known word and an
// index from deletes (a word's first prefixLength bytes with up to
// maxDictionaryEditDistance bytes removed) to the words that produce them,
// keyed by a compacted hash of the delete. Text is bytes throughout.
//
// Filling the engine is single-threaded; once filled, lookups only read it
// and may run on many threads at once.
class SymSpell {
 public:
  using WordCounts = boost::unordered_flat_map<std::string, int64_t>;

  // Throws std::invalid_argument naming the first bad argument:
  // "initialCapacity", "maxDictionaryEditDistance", "prefixLength" (below 1
  // or not above the edit distance), "countThreshold", "compactLevel" (above
  // 16).
  SymSpell(int32_t initialCapacity, int32_t maxDictionaryEditDistance, int32_t prefixLength,
           int32_t countThreshold, uint8_t compactLevel);

  // What the constructor allocates for `initialCapacity`: every slot of the
  // words' table, which it reserves at once. It is refused on this count
  // (MemoryError naming "initialCapacity") before any of it is asked for.
  static uint64_t constructionBytes(int32_t initialCapacity);

  // Move-only: a copy would share the delete index, so filling one would
  // change the other's lookups.
  SymSpell(SymSpell&&) = default;
  SymSpell& operator=(SymSpell&&) = default;
  SymSpell(const SymSpell&) = delete;
  SymSpell& operator=(const SymSpell&) = delete;

  // Adds `count` to the key; true when the key thereby became a dictionary
  // word. A new dictionary word's deletes go to the staging area when one is
  // given (they reach the index at its commit), else straight to the index.
  bool createDictionaryEntry(const std::string& key, int64_t count,
                             DeleteStaging* staging = nullptr);

  // Word-count lines: term and count fields split at the separator byte; a
  // line with fewer than two fields is a word of count 1. False when the
  // file cannot be opened or no delete was indexed. A count the decimal
  // conversion refuses throws its error after the lines before it are
  // committed.
  bool loadDictionary(const std::string& path, int32_t termIndex, int32_t countIndex,
                      char separator);
  bool loadDictionary(std::istream& stream, int32_t termIndex, int32_t countIndex, char separator);

  // Word-pair counts; with a space separator the pair is the term field and
  // the next one. False when the file cannot be opened or no pair was read.
  bool loadBigramCounts(const std::string& path, int32_t termIndex, int32_t countIndex,
                        char separator);
  bool loadBigramCounts(std::istream& stream, int32_t termIndex, int32_t countIndex,
                        char separator);

  // Every word of every line (extractWords) with count 1.
  bool buildFromCorpus(const std::string& path);
  bool buildFromCorpus(std::istream& stream);

  // Creates the delete index when absent and merges the staging area in.
  void commitStaging(const DeleteStaging& staging);

  void clearBelowThresholdWords() { _belowThresholdWords.clear(); }

  // The dictionary words within maxEditDistance of the input (at most the
  // engine's maxDictionaryEditDistance, else std::invalid_argument
  // "maxEditDistance"), as many as the verbosity asks, sorted nearest first.
  // With includeUnknown an empty result becomes the input itself at
  // maxEditDistance + 1 with count 0. The short forms take the engine's
  // distance and no unknown input.
  std::vector<SpellSuggestion> lookup(const std::string& input, SpellVerbosity verbosity) const;
  std::vector<SpellSuggestion> lookup(const std::string& input, SpellVerbosity verbosity,
                                      int32_t maxEditDistance) const;
  std::vector<SpellSuggestion> lookup(const std::string& input, SpellVerbosity verbosity,
                                      int32_t maxEditDistance, bool includeUnknown) const;

  // The whole text corrected at once (terms merged and split); always one
  // suggestion.
  std::vector<SpellSuggestion> lookupCompound(const std::string& input) const;
  std::vector<SpellSuggestion> lookupCompound(const std::string& input,
                                              int32_t maxEditDistance) const;

  // The text with missing spaces inserted and its words corrected; parts
  // default to the longest dictionary word.
  Composition wordSegmentation(const std::string& input) const;
  Composition wordSegmentation(const std::string& input, int32_t maxEditDistance) const;
  Composition wordSegmentation(const std::string& input, int32_t maxEditDistance,
                               int32_t maxSegmentationWordLength) const;

  // The flat archive-tree form: parameters, mask, algorithm, longest word,
  // the delete index when there is one, and the two word maps. Word-pair
  // counts are not part of it. The maps are filled in key order, so the
  // bytes depend on the dictionary alone.
  ar::ArchivePtr toArchive() const;
  // Reads the tree in its key order and runs the constructor's checks on the
  // stored parameters, with its messages (a mask stands for its compact
  // level); an algorithm name other than the two throws
  // std::invalid_argument "Invalid distance algorithm in spell checker.".
  static SymSpell fromArchive(const ar::Archive& archive);

  // The older binary-archive form, only ever read: the fields in declaration
  // order, the delete index behind a shared-pointer id. The stream is
  // untrusted; its parameters get the constructor's checks, and nothing
  // changes unless the whole engine reads.
  template <class BinaryArchive>
  static SymSpell loadBinary(BinaryArchive& archive);
  template <class BinaryArchive>
  void load(BinaryArchive& archive) {
    *this = loadBinary(archive);
  }

  // FNV-1a over the bytes, each sign-extended, masked, with the length
  // (capped at 3) in the two low bits.
  int32_t deleteHash(std::string_view text) const;

  std::unordered_set<std::string> prefixDeletes(const std::string& word) const;

  int32_t initialCapacity() const { return _initialCapacity; }
  int32_t maxDictionaryEditDistance() const { return _maxDictionaryEditDistance; }
  int32_t prefixLength() const { return _prefixLength; }
  int64_t countThreshold() const { return _countThreshold; }
  uint32_t compactMask() const { return _compactMask; }
  DistanceAlgorithm distanceAlgorithm() const { return _distanceAlgorithm; }
  uint32_t maxDictionaryWordLength() const { return _maxDictionaryWordLength; }
  int32_t wordCount() const { return static_cast<int32_t>(_words.size()); }
  int32_t deleteCount() const { return _deletes ? static_cast<int32_t>(_deletes->size()) : 0; }
  const WordCounts& words() const { return _words; }
  const WordCounts& belowThresholdWords() const { return _belowThresholdWords; }
  // Null until the index is first needed.
  const DeleteIndex* deletes() const { return _deletes.get(); }
  const WordCounts& bigramCounts() const { return _bigramCounts; }
  int64_t minBigramCount() const { return _minBigramCount; }

 private:
  // The target of the readers, which set every field.
  SymSpell() = default;

  void checkStoredParameters() const;
  // Calls visit(delete) once for every distinct delete of the word.
  template <class Visit>
  void forEachDelete(std::string_view word, Visit visit) const;
  void indexDeletes(const std::string& key, DeleteStaging* staging);
  // The index keeps a copy of each word's count for the lookups: set when a
  // count changes, and for every term once the index gains terms in bulk.
  void noteCount(const std::string& word, int64_t count);
  void countTerms();
  bool hasDeletes() const { return deleteCount() != 0; }

  int32_t _initialCapacity = 0;
  int32_t _maxDictionaryEditDistance = 0;
  int32_t _prefixLength = 0;
  int64_t _countThreshold = 0;
  uint32_t _compactMask = 0;
  DistanceAlgorithm _distanceAlgorithm = DamerauOSADistance;
  uint32_t _maxDictionaryWordLength = 0;
  DeleteIndexPtr _deletes;
  WordCounts _words;
  WordCounts _belowThresholdWords;
  WordCounts _bigramCounts;
  int64_t _minBigramCount = INT64_MAX;
};

}  // namespace kestrin
