/*
 * Finds dictionary words near one input by deleting bytes from its prefix and looking up the hash
 * of each shortened string in the delete index. run tries the exact word first; search then walks
 * a queue that grows while it is read, judge filters and measures the listed words, and keep
 * stores them. Under Top and Closest, keep also lowers _currentMaxDistance, which makes later
 * filters stricter and ends the walk sooner. An object serves one run, because the result is moved
 * out and neither the limit nor the seen-set is reset.
 */
#include "text/spelling/lookup/SingleWordLookup.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "text/spelling/SymSpell.h"
#include "text/spelling/deletes/DeleteIndex.h"

namespace kestrin {

SingleWordLookup::SingleWordLookup(const SymSpell& engine, const std::string& input,
                                   SpellVerbosity verbosity, int32_t maxEditDistance)
    : _engine(engine),
      _deletes(engine.deletes()),
      _input(input),
      _inputLength(static_cast<int32_t>(input.size())),
      _verbosity(verbosity),
      _maxEditDistance(maxEditDistance),
      _currentMaxDistance(maxEditDistance) {}

std::vector<SpellSuggestion> SingleWordLookup::run(bool includeUnknown) {
  // Compared unsigned, so that a negative limit fails too.
  if (static_cast<uint32_t>(_maxEditDistance) >
      static_cast<uint32_t>(_engine.maxDictionaryEditDistance())) {
    throw std::invalid_argument("maxEditDistance");
  }
  // Length alone can rule out a match: if the longest word has 10 bytes and the limit is 2, an
  // input of 13 needs at least 3 edits. The sum is made in 64 bits so that it cannot overflow.
  const bool tooLong = static_cast<int64_t>(_inputLength) >
                       static_cast<int64_t>(_engine.maxDictionaryWordLength()) + _maxEditDistance;
  bool done = tooLong || _maxEditDistance == 0;
  if (!tooLong) {
    if (auto exact = _engine.words().find(_input); exact != _engine.words().end()) {
      _result.push_back({_input, 0, exact->second});
      // Nothing can beat distance 0, so only All goes on to gather further words.
      done = done || _verbosity != SpellVerbosity::All;
    }
  }
  if (!done) {
    search();
    if (_result.size() > 1) {
      std::sort(_result.begin(), _result.end());
    }
  }
  if (includeUnknown && _result.empty()) {
    // A distance one past the limit and a count of 0 tell an unknown input from a real match.
    _result.push_back({_input, _maxEditDistance + 1, 0});
  }
  return std::move(_result);
}

void SingleWordLookup::search() {
  _inputPrefixLength = std::min(_inputLength, _engine.prefixLength());
  _candidates.reset(std::string_view(_input).substr(0, _inputPrefixLength));
  _comparer.emplace(_engine.distanceAlgorithm());

  for (size_t position = 0; position < _candidates.size(); position++) {
    // This view is valid only until the next addition, so the judging has to finish before
    // extendQueue adds strings, and extendQueue is given the position instead of the view.
    const std::string_view candidate = _candidates[position];
    const int32_t lengthDiff = _inputPrefixLength - static_cast<int32_t>(candidate.size());
    if (lengthDiff > _currentMaxDistance) {
      // The queue is ordered by length difference, so under Top and Closest
      // nothing later can come nearer.
      if (_verbosity == SpellVerbosity::All) {
        continue;
      }
      break;
    }
    if (_deletes) {
      const DeleteIndex::Terms terms = _deletes->find(_engine.deleteHash(candidate));
      // The words of a list lie apart in memory: ask for all of them before
      // judging the first, so that their cache misses overlap.
      for (const uint32_t term : terms) {
        __builtin_prefetch(&_deletes->term(term));
      }
      for (const uint32_t term : terms) {
        judge(term, candidate);
      }
    }
    extendQueue(position, lengthDiff);
  }
}

void SingleWordLookup::judge(uint32_t term, std::string_view candidate) {
  const std::string& word = _deletes->term(term);
  const auto wordLength = static_cast<int32_t>(word.size());
  const auto candidateLength = static_cast<int32_t>(candidate.size());
  // The exact word was already reported by run, and a word shorter than the candidate cannot yield
  // it through deletions.
  if (word == _input || wordLength < candidateLength ||
      std::abs(wordLength - _inputLength) > _currentMaxDistance) {
    return;
  }
  // The index is keyed by a compacted hash, so a list holds other deletes'
  // words too.
  if (wordLength == candidateLength && word != candidate) {
    return;
  }
  const int32_t suggestionPrefix = std::min(_engine.prefixLength(), wordLength);
  // Counts the bytes the word's prefix must lose to become the candidate: a 5-byte word against a
  // 1-byte candidate needs 4, too many for a limit of 2 even when the input has 3 bytes.
  if (suggestionPrefix > _inputPrefixLength &&
      suggestionPrefix - candidateLength > _currentMaxDistance) {
    return;
  }

  int32_t distance;
  if (candidateLength == 0 || wordLength == 1) {
    if (candidateLength == 0) {
      // No byte of the input's prefix is left to match, so the longer length is taken as the
      // distance: 2 for "ab" against "xy".
      distance = std::max(_inputLength, wordLength);
    } else {
      // If the word's one byte occurs in the input, the others are deleted: "cat" is 2 from "a"
      // but 3 from "x".
      distance = _input.find(word[0]) != std::string::npos ? _inputLength - 1 : _inputLength;
    }
    // Marking the word before the distance test is enough, since the limit never rises and a word
    // too far now stays too far.
    const bool isNew = _suggestionsSeen.insert(term).second;
    if (distance > _currentMaxDistance || !isNew) {
      return;
    }
  } else {
    // The seen-set comes last, so a word that fails a filter for this candidate can still be
    // judged through another one.
    if (!passesSpentPrefix(word, candidateLength) ||
        (_verbosity != SpellVerbosity::All && !passesPrefixOrder(word, candidate)) ||
        !_suggestionsSeen.insert(term).second) {
      return;
    }
    distance = _comparer->compare(_input, word, _currentMaxDistance);
    if (distance < 0) {
      return;
    }
  }
  keep(term, distance);
}

// A candidate this short has used up the whole edit limit inside the prefix, so what follows the
// prefix must agree. With a prefix length of 7 and strings of 10 and 11 bytes, m is 3: the last 2
// bytes must be equal, and the byte before them must be equal or swapped with its neighbour.
bool SingleWordLookup::passesSpentPrefix(const std::string& word, int32_t candidateLength) const {
  const int32_t prefixLength = _engine.prefixLength();
  if (prefixLength - _maxEditDistance != candidateLength) {
    return true;
  }
  const auto wordLength = static_cast<int32_t>(word.size());
  const int32_t m = std::min(_inputLength, wordLength) - prefixLength;
  if (m > 1 &&
      _input.compare(_inputLength - (m - 1), m - 1, word, wordLength - (m - 1), m - 1) != 0) {
    return false;
  }
  if (m > 0 && _input[_inputLength - m] != word[wordLength - m] &&
      (_input[_inputLength - m - 1] != word[wordLength - m] ||
       _input[_inputLength - m] != word[wordLength - m - 1])) {
    return false;
  }
  return true;
}

// The candidate's bytes must turn up in order within the word's prefix, as the scan moves only
// forward: for "cat", "ct" passes and "tc" fails. This avoids a full distance computation for
// words that fail.
bool SingleWordLookup::passesPrefixOrder(const std::string& word,
                                         std::string_view candidate) const {
  const size_t limit = std::min<size_t>(_engine.prefixLength(), word.size());
  size_t position = 0;
  for (const char c : candidate) {
    while (position < limit && word[position] != c) {
      position++;
    }
    if (position == limit) {
      return false;
    }
  }
  return true;
}

void SingleWordLookup::keep(uint32_t term, int32_t distance) {
  if (distance > _currentMaxDistance) {
    return;
  }
  SpellSuggestion suggestion{_deletes->term(term), distance, _deletes->count(term)};
  if (_result.empty()) {
    if (_verbosity != SpellVerbosity::All) {
      // The first word found sets the limit, so later ones must be at least as near.
      _currentMaxDistance = distance;
    }
    _result.push_back(std::move(suggestion));
    return;
  }
  switch (_verbosity) {
    case SpellVerbosity::Top:
      // Anything farther than the limit was turned away above, so the count decides only between
      // words at equal distance.
      if (distance < _currentMaxDistance || suggestion.count > _result[0].count) {
        _result[0] = std::move(suggestion);
        _currentMaxDistance = distance;
      }
      return;
    case SpellVerbosity::Closest:
      // A nearer word makes the collected ones obsolete; one at the same distance joins them.
      if (distance < _currentMaxDistance) {
        _result.clear();
      }
      _currentMaxDistance = distance;
      _result.push_back(std::move(suggestion));
      return;
    case SpellVerbosity::All:
      _result.push_back(std::move(suggestion));
      return;
  }
}

void SingleWordLookup::extendQueue(size_t position, int32_t lengthDiff) {
  const size_t candidateLength = _candidates[position].size();
  // Children have one deletion more than their parent, so a string already at the limit gets none.
  if (lengthDiff >= _maxEditDistance ||
      candidateLength > static_cast<size_t>(_engine.prefixLength())) {
    return;
  }
  if (_verbosity != SpellVerbosity::All && lengthDiff >= _currentMaxDistance) {
    return;
  }
  // Children are one byte shorter and go to the end, which keeps the queue ordered by length
  // difference. Equal ones are added once: "aab" gives "ab" for either "a".
  for (size_t i = 0; i < candidateLength; i++) {
    _candidates.addWithout(position, i);
  }
}

}  // namespace kestrin
