#include "text/spelling/lookup/WordSegmentation.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "text/spelling/SymSpell.h"
#include "text/spelling/lookup/WordProbability.h"
#include "utils/Ascii.h"

namespace kestrin {

namespace {

// The probability of an unknown part, 10 / N, before its length shrinks it.
constexpr double kUnknownFactor = 10.0 / word_probability::kTotalCount;

struct ScoredPart {
  std::string part;
  std::string correction;
  int32_t separatorCost;
  int32_t edits;
  double logProbability;
};

ScoredPart scorePart(const SymSpell& engine, std::string part, int32_t maxEditDistance) {
  // A part that starts at a space needs no space inserted before it.
  int32_t separatorCost = 1;
  if (ascii::isSpace(part[0])) {
    part.erase(0, 1);
    separatorCost = 0;
  }
  const size_t length = part.size();
  std::erase_if(part, [](char c) { return ascii::isSpace(c); });
  auto edits = static_cast<int32_t>(length - part.size());
  const auto suggestions = engine.lookup(part, SpellVerbosity::Top, maxEditDistance, false);
  if (suggestions.empty()) {
    edits += static_cast<int32_t>(part.size());
    const double logProbability =
        std::log10(kUnknownFactor / std::pow(10.0, static_cast<double>(part.size())));
    std::string correction = part;
    return {std::move(part), std::move(correction), separatorCost, edits, logProbability};
  }
  const SpellSuggestion& best = suggestions[0];
  return {std::move(part), best.term, separatorCost, edits + best.distance,
          std::log10(static_cast<double>(best.count) * word_probability::kInverseTotal)};
}

// Whether the prefix's composition extended by the part beats the cell.
bool replaces(const Composition& prefix, const ScoredPart& scored, const Composition& cell) {
  const int32_t cost = prefix.distanceSum + scored.separatorCost + scored.edits;
  const bool sameCost =
      prefix.distanceSum + scored.edits == cell.distanceSum || cost == cell.distanceSum;
  return (sameCost && prefix.probabilityLogSum + scored.logProbability > cell.probabilityLogSum) ||
         cost < cell.distanceSum;
}

}  // namespace

Composition segmentWords(const SymSpell& engine, const std::string& input, int32_t maxEditDistance,
                         int32_t maxSegmentationWordLength) {
  const auto inputLength = static_cast<uint32_t>(input.size());
  const auto maxLength = static_cast<uint32_t>(maxSegmentationWordLength);
  const uint32_t cells = std::min(inputLength, maxLength);
  if (cells == 0) {
    return {};
  }
  std::vector<Composition> compositions(cells);
  // The cell of the prefix that ends where the current part starts; -1 (all
  // ones) names the empty prefix.
  uint32_t circular = UINT32_MAX;
  for (uint32_t j = 0; j < inputLength; j++) {
    const uint32_t longest = std::min(inputLength - j, maxLength);
    for (uint32_t i = 1; i <= longest; i++) {
      ScoredPart scored = scorePart(engine, input.substr(j, i), maxEditDistance);
      Composition& cell = compositions[(circular + i) % cells];
      if (j == 0) {
        cell = {std::move(scored.part), std::move(scored.correction), scored.edits,
                scored.logProbability};
        continue;
      }
      // When the array has wrapped the cell is the prefix's own, so the
      // prefix is read whole before the cell is written.
      const Composition& prefix = compositions[circular];
      if (i == maxLength || replaces(prefix, scored, cell)) {
        Composition extended{prefix.segmentedString + " " + scored.part,
                             prefix.correctedString + " " + scored.correction,
                             prefix.distanceSum + scored.separatorCost + scored.edits,
                             prefix.probabilityLogSum + scored.logProbability};
        cell = std::move(extended);
      }
    }
    circular = circular + 1 == cells ? 0 : circular + 1;
  }
  return compositions[circular];
}

}  // namespace kestrin
