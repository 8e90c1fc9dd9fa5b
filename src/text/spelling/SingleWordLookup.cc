/*
 * Carries out one spelling lookup from checks to sorted result. After trying the exact word, run
 * hands over to search, which walks a growing queue of deletes; judge filters the words found
 * under each one, and keep applies the verbosity. Under Top and Closest, keep also lowers
 * _currentMaxDistance, which tightens the later filters and ends the queue early. An object serves
 * a single run, since its queue, seen-sets and result are never reset.
 */
#include "text/spelling/SingleWordLookup.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "text/spelling/SymSpell.h"

namespace kestrin {

// The engine and the input are held by reference and must outlive the object.
SingleWordLookup::SingleWordLookup(const SymSpell& engine, const std::string& input,
                                   SpellVerbosity verbosity, int32_t maxEditDistance)
    : _engine(engine),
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
  // Each extra byte costs an edit: with a longest word of 10 and a limit of 2, an input of 13
  // cannot match. The sum is made in 64 bits so that it cannot overflow.
  const bool tooLong = static_cast<int64_t>(_inputLength) >
                       static_cast<int64_t>(_engine.maxDictionaryWordLength()) + _maxEditDistance;
  bool done = tooLong || _maxEditDistance == 0;
  if (!tooLong) {
    if (auto exact = _engine.words().find(_input); exact != _engine.words().end()) {
      _result.push_back({_input, 0, exact->second});
      // Nothing can beat distance 0, so only All goes on searching after an exact hit.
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
    // The echoed input is marked unknown by a distance one past the limit and a count of 0.
    _result.push_back({_input, _maxEditDistance + 1, 0});
  }
  return std::move(_result);
}

void SingleWordLookup::search() {
  _suggestionsSeen.insert(_input);
  _inputPrefixLength = std::min(_inputLength, _engine.prefixLength());
  _candidates.push_back(_input.substr(0, _inputPrefixLength));
  _comparer.emplace(_engine.distanceAlgorithm());
  const DeleteIndex* deletes = _engine.deletes();

  for (size_t position = 0; position < _candidates.size(); position++) {
    // The reference stays valid while extendQueue appends, because a deque does not move its
    // elements when growing at the end.
    const std::string& candidate = _candidates[position];
    const int32_t lengthDiff = _inputPrefixLength - static_cast<int32_t>(candidate.size());
    if (lengthDiff > _currentMaxDistance) {
      // The queue is ordered by length difference, so under Top and Closest
      // nothing later can come nearer.
      if (_verbosity == SpellVerbosity::All) {
        continue;
      }
      break;
    }
    if (deletes) {
      if (auto words = deletes->find(_engine.deleteHash(candidate)); words != deletes->end()) {
        for (const auto& word : words->second) {
          judge(word, candidate);
        }
      }
    }
    extendQueue(candidate, lengthDiff);
  }
}

void SingleWordLookup::judge(const std::string& word, const std::string& candidate) {
  const auto wordLength = static_cast<int32_t>(word.size());
  const auto candidateLength = static_cast<int32_t>(candidate.size());
  // The difference in length is a lower bound of the distance, and a word shorter than the
  // candidate cannot contain it.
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
  if (suggestionPrefix > _inputPrefixLength &&
      suggestionPrefix - candidateLength > _currentMaxDistance) {
    return;
  }

  int32_t distance;
  // These cases need no table. An empty candidate is charged the longer length; for a one-byte
  // word, input "cat" is 2 away from "a" and 3 away from "x".
  if (candidateLength == 0 || wordLength == 1) {
    if (candidateLength == 0) {
      distance = std::max(_inputLength, wordLength);
    } else {
      distance = _input.find(word[0]) != std::string::npos ? _inputLength - 1 : _inputLength;
    }
    const bool isNew = _suggestionsSeen.insert(word).second;
    if (distance > _currentMaxDistance || !isNew) {
      return;
    }
  } else {
    // The insertion comes last, so a word refused for this candidate's prefix can still be judged
    // under another candidate.
    if (!passesSpentPrefix(word, candidateLength) ||
        (_verbosity != SpellVerbosity::All && !passesPrefixOrder(word, candidate)) ||
        !_suggestionsSeen.insert(word).second) {
      return;
    }
    distance = _comparer->compare(_input, word, _currentMaxDistance);
    if (distance < 0) {
      return;
    }
  }
  keep(word, distance);
}

// When the candidate is as short as the limit allows, the prefix has used up all edits and the
// tails must agree. With prefix 7, limit 2, candidate length 5 and lengths 10 and 11, m is 3: the
// last two bytes must match, and the byte before them must match or be swapped with its left
// neighbour across the prefix border.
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

// Looks for the candidate's characters from left to right in the word's prefix. A pass proves
// nothing by itself, since the position does not move past a match; the comparer still decides.
bool SingleWordLookup::passesPrefixOrder(const std::string& word,
                                         const std::string& candidate) const {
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

void SingleWordLookup::keep(const std::string& word, int32_t distance) {
  if (distance > _currentMaxDistance) {
    return;
  }
  SpellSuggestion suggestion{word, distance, countOf(word)};
  if (_result.empty()) {
    if (_verbosity != SpellVerbosity::All) {
      _currentMaxDistance = distance;
    }
    _result.push_back(std::move(suggestion));
    return;
  }
  switch (_verbosity) {
    case SpellVerbosity::Top:
      // The distance cannot exceed the current best here, so the count only decides between
      // equally near words.
      if (distance < _currentMaxDistance || suggestion.count > _result[0].count) {
        _result[0] = std::move(suggestion);
        _currentMaxDistance = distance;
      }
      return;
    case SpellVerbosity::Closest:
      // A nearer word makes all those kept so far too distant.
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

void SingleWordLookup::extendQueue(const std::string& candidate, int32_t lengthDiff) {
  if (lengthDiff >= _maxEditDistance ||
      candidate.size() > static_cast<size_t>(_engine.prefixLength())) {
    return;
  }
  // The next deletes would be one shorter, hence already beyond the current best distance.
  if (_verbosity != SpellVerbosity::All && lengthDiff >= _currentMaxDistance) {
    return;
  }
  for (size_t i = 0; i < candidate.size(); i++) {
    std::string shorter = candidate;
    shorter.erase(i, 1);
    if (!_deletesSeen.contains(shorter)) {
      _candidates.push_back(std::move(shorter));
      // The set stores views, so it must view the queued string and not the local one, which ends
      // with this pass.
      _deletesSeen.insert(_candidates.back());
    }
  }
}

int64_t SingleWordLookup::countOf(const std::string& word) const {
  auto entry = _engine.words().find(word);
  return entry == _engine.words().end() ? 0 : entry->second;
}

}  // namespace kestrin
