/*
 * Corrects a text of several words from left to right. Each extracted term gets its top suggestion
 * and then merges into the part before it, is kept as it is, or is split in two; the parts are
 * finally joined and measured against the input. Frequencies are combined as if words were
 * independent, by multiplying counts and scaling with kInverseTotal. The comparer's work arrays
 * are the only state that changes during a search.
 */
#include "text/spelling/lookup/CompoundLookup.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "text/spelling/SymSpell.h"
#include "text/spelling/WordExtraction.h"
#include "text/spelling/distance/DistanceComparer.h"
#include "text/spelling/lookup/WordProbability.h"
#include "utils/Ascii.h"

namespace kestrin {

namespace {

using word_probability::kInverseTotal;
using word_probability::kTotalCount;
using word_probability::truncatedCount;

// The limit is tested by subtraction, so the check itself cannot overflow as long as extra is not
// negative.
int64_t plusSaturated(int64_t count, int64_t extra) {
  return count > INT64_MAX - extra ? INT64_MAX : count + extra;
}

class CompoundSearch {
 public:
  CompoundSearch(const SymSpell& engine, int32_t maxEditDistance)
      : _engine(engine), _maxEditDistance(maxEditDistance), _comparer(engine.distanceAlgorithm()) {}

  SpellSuggestion run(const std::string& input, const std::vector<std::string>& terms) {
    std::vector<SpellSuggestion> parts;
    bool merged = false;
    for (size_t i = 0; i < terms.size(); i++) {
      const auto suggestions = lookup(terms[i]);
      // After a merge the last part covers two terms, so the next term is not tried against it:
      // once "b" has joined "a", "c" starts a part of its own. The first term adds a part in
      // either branch, so parts.back() exists from the second term on.
      if (i > 0 && !merged && tryMerge(terms[i - 1], terms[i], suggestions, parts.back())) {
        merged = true;
        continue;
      }
      merged = false;
      // A term the dictionary holds exactly is never split.
      if (!suggestions.empty() && (suggestions[0].distance == 0 || terms[i].size() == 1)) {
        // A one-byte term has no place to split, so its suggestion stands even when it is a
        // correction.
        parts.push_back(suggestions[0]);
      } else {
        parts.push_back(bestSplit(terms[i], suggestions));
      }
    }
    return joined(input, parts);
  }

 private:
  std::vector<SpellSuggestion> lookup(const std::string& term) const {
    return _engine.lookup(term, SpellVerbosity::Top, _maxEditDistance, false);
  }

  // The distance is one past the limit, and the estimated count drops tenfold with each byte: one
  // byte gives 10 / 10 = 1, while two or more fall below 1 and are cut to 0.
  SpellSuggestion outOfDictionary(const std::string& term) const {
    return {term, _maxEditDistance + 1,
            static_cast<int64_t>(10.0 / std::pow(10.0, static_cast<double>(term.size())))};
  }

  // Replaces the last part by the correction of the two terms written
  // together when that is nearer, or as near and more probable.
  bool tryMerge(const std::string& previous, const std::string& term,
                const std::vector<SpellSuggestion>& suggestions, SpellSuggestion& last) const {
    auto together = lookup(previous + term);
    if (together.empty()) {
      return false;
    }
    const SpellSuggestion first = last;
    const SpellSuggestion second = suggestions.empty() ? outOfDictionary(term) : suggestions[0];
    const int32_t separate = first.distance + second.distance;
    SpellSuggestion& merge = together[0];
    // The extra 1 pays for the removed space. If the terms apart cost 1 + 1 = 2, a merged word at
    // distance 0 wins outright, and one at distance 1 ties and must have a higher count than the
    // two terms are expected to have side by side.
    const bool taken =
        separate >= 0 && (merge.distance + 1 < separate ||
                          (merge.distance + 1 == separate &&
                           static_cast<double>(merge.count) >
                               static_cast<double>(second.count) *
                                   (static_cast<double>(first.count) * kInverseTotal)));
    if (taken) {
      merge.distance++;
      last = std::move(merge);
    }
    return taken;
  }

  // The best split of the term into two corrected words; a best of count 0
  // counts as absent.
  SpellSuggestion bestSplit(const std::string& term,
                            const std::vector<SpellSuggestion>& suggestions) {
    if (term.size() < 2) {
      return outOfDictionary(term);
    }
    SpellSuggestion best = suggestions.empty() ? SpellSuggestion{} : suggestions[0];
    for (size_t j = 1; j < term.size(); j++) {
      const auto left = lookup(term.substr(0, j));
      if (left.empty()) {
        continue;
      }
      const auto right = lookup(term.substr(j));
      if (right.empty()) {
        continue;
      }
      std::string split = left[0].term + " " + right[0].term;
      // The inserted space counts as an edit, so "thecat" split into "the cat" has distance 1.
      int32_t distance = _comparer.compare(term, split, _maxEditDistance);
      if (distance < 0) {
        distance = _maxEditDistance + 1;
      }
      if (best.count != 0) {
        if (distance > best.distance) {
          continue;
        }
        if (distance < best.distance) {
          // Clearing the count lets a nearer split win with any count above 0; at equal distance
          // the higher count decides.
          best.count = 0;
        }
      }
      const int64_t count = splitCount(term, split, left[0], right[0], suggestions);
      if (count > best.count) {
        best = {std::move(split), distance, count};
      }
    }
    return best.count != 0 ? best : outOfDictionary(term);
  }

  int64_t splitCount(const std::string& term, const std::string& split, const SpellSuggestion& left,
                     const SpellSuggestion& right,
                     const std::vector<SpellSuggestion>& suggestions) const {
    auto pair = _engine.bigramCounts().find(split);
    if (pair == _engine.bigramCounts().end()) {
      const double estimate =
          static_cast<double>(right.count) * (static_cast<double>(left.count) * kInverseTotal);
      // A pair without a bigram entry scores no higher than minBigramCount, however frequent its
      // two words are.
      return std::min(_engine.minBigramCount(), truncatedCount(estimate));
    }
    int64_t count = pair->second;
    // A known pair that spells the term again is lifted above the whole-term suggestion: with a
    // pair count of 40 and a suggestion count of 500 it gets max(40, 502) = 502. Sharing just one
    // word with the suggestion lifts it by 1 instead of 2, so an exact rejoin still ranks higher.
    const bool rejoinsTerm = left.term + right.term == term;
    if (!suggestions.empty()) {
      if (rejoinsTerm) {
        count = std::max(count, plusSaturated(suggestions[0].count, 2));
      } else if (left.term == suggestions[0].term || right.term == suggestions[0].term) {
        count = std::max(count, plusSaturated(suggestions[0].count, 1));
      }
    } else if (rejoinsTerm) {
      count = std::max(count, plusSaturated(std::max(left.count, right.count), 2));
    }
    return count;
  }

  SpellSuggestion joined(const std::string& input, const std::vector<SpellSuggestion>& parts) {
    std::string text;
    // Starting from the total makes one part yield about its own count, and two parts count1 *
    // count2 / total. A part with count 0 brings the whole estimate to 0.
    double count = kTotalCount;
    for (const auto& part : parts) {
      text += part.term;
      text += ' ';
      count = (count * kInverseTotal) * static_cast<double>(part.count);
    }
    // Each part added a space behind it. Without parts the text is empty, and the distance below
    // becomes the input's length.
    while (!text.empty() && ascii::isSpace(text.back())) {
      text.pop_back();
    }
    // Measured against the untouched input, so dropped punctuation counts.
    const int32_t distance = _comparer.compare(input, text, INT32_MAX);
    return {std::move(text), distance, truncatedCount(count)};
  }

  const SymSpell& _engine;
  const int32_t _maxEditDistance;
  DistanceComparer _comparer;
};

}  // namespace

SpellSuggestion compoundLookup(const SymSpell& engine, const std::string& input,
                               int32_t maxEditDistance) {
  const auto terms = extractWords(input);
  return CompoundSearch(engine, maxEditDistance).run(input, terms);
}

}  // namespace kestrin
