#pragma once

#include <boost/unordered/unordered_flat_set.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/spelling/deletes/DeleteQueue.h"
#include "text/spelling/distance/DistanceComparer.h"
#include "text/spelling/lookup/SpellSuggestion.h"
#include "text/spelling/lookup/SpellVerbosity.h"

namespace kestrin {

class DeleteIndex;
class SymSpell;

// The working state of one symmetric-delete lookup: the deletes of the
// input's prefix are queued shortest-distance first and looked up in the
// engine's delete index; the words found pass cheap length and prefix tests
// before the edit distance settles them. Reads the engine only.
class SingleWordLookup {
 public:
  SingleWordLookup(const SymSpell& engine, const std::string& input, SpellVerbosity verbosity,
                   int32_t maxEditDistance);

  SingleWordLookup(const SingleWordLookup&) = delete;
  SingleWordLookup& operator=(const SingleWordLookup&) = delete;

  std::vector<SpellSuggestion> run(bool includeUnknown);

 private:
  void search();
  void judge(uint32_t term, std::string_view candidate);
  bool passesSpentPrefix(const std::string& word, int32_t candidateLength) const;
  bool passesPrefixOrder(const std::string& word, std::string_view candidate) const;
  void keep(uint32_t term, int32_t distance);
  void extendQueue(size_t position, int32_t lengthDiff);

  const SymSpell& _engine;
  const DeleteIndex* const _deletes;
  const std::string& _input;
  const int32_t _inputLength;
  const SpellVerbosity _verbosity;
  const int32_t _maxEditDistance;
  int32_t _currentMaxDistance;
  int32_t _inputPrefixLength = 0;
  DeleteQueue _candidates;
  // Term numbers of the index: each distinct word has one.
  boost::unordered_flat_set<uint32_t> _suggestionsSeen;
  std::optional<DistanceComparer> _comparer;
  std::vector<SpellSuggestion> _result;
};

}  // namespace kestrin
