#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "text/spelling/DistanceComparer.h"
#include "text/spelling/SpellSuggestion.h"
#include "text/spelling/SpellVerbosity.h"

namespace kestrin {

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
  void judge(const std::string& word, const std::string& candidate);
  bool passesSpentPrefix(const std::string& word, int32_t candidateLength) const;
  bool passesPrefixOrder(const std::string& word, const std::string& candidate) const;
  void keep(const std::string& word, int32_t distance);
  void extendQueue(const std::string& candidate, int32_t lengthDiff);
  int64_t countOf(const std::string& word) const;

  const SymSpell& _engine;
  const std::string& _input;
  const int32_t _inputLength;
  const SpellVerbosity _verbosity;
  const int32_t _maxEditDistance;
  int32_t _currentMaxDistance;
  int32_t _inputPrefixLength = 0;
  // A deque keeps the queued strings in place, so the seen-set may view them.
  std::deque<std::string> _candidates;
  std::unordered_set<std::string_view> _deletesSeen;
  std::unordered_set<std::string_view> _suggestionsSeen;
  std::optional<DistanceComparer> _comparer;
  std::vector<SpellSuggestion> _result;
};

}  // namespace kestrin
