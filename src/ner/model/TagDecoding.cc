/*
 * Turns one token's row of tag activations into a short list of likely tags. Candidates are held
 * least probable first while the rules run, so the back of the list is the winner, and they are
 * reversed only at the end. One candidate more than requested is asked for, because either the
 * outside-tag rule or the final trim removes one.
 */
#include "ner/model/TagDecoding.h"

#include <algorithm>
#include <stdexcept>

#include "utils/Ascii.h"
#include "utils/MapAt.h"

namespace kestrin::vorn::NER {

namespace {

// Compared as floats, so that a probability stored as 0.9 counts as 0.9.
constexpr float kOutsideTagConfidence = 0.9f;
constexpr float kRunnerUpThreshold = 0.05f;

}  // namespace

bool isAllPunctuation(const std::string& token) {
  return !token.empty() && std::all_of(token.begin(), token.end(), ascii::isPunct);
}

void forcePunctuationTag(const std::string& token, TagCandidates& candidates,
                         const std::string& outside_tag) {
  if (!isAllPunctuation(token)) {
    return;
  }
  auto outside = std::find_if(candidates.rbegin(), candidates.rend(), [&](const auto& candidate) {
    return candidate.first == outside_tag;
  });
  if (outside != candidates.rend()) {
    outside->second = 1.0f;
    // base() points one past the element found, so base() - 1 is the outside tag itself: [outside,
    // A, B] becomes [A, B, outside].
    std::rotate(outside.base() - 1, outside.base(), candidates.end());
    return;
  }
  if (candidates.empty()) {
    return;
  }
  candidates.emplace_back(outside_tag, 1.0f);
  candidates.erase(candidates.begin());
}

void checkTopK(uint32_t top_k, uint32_t num_tags) {
  if (top_k == 0 || top_k > num_tags) {
    throw std::invalid_argument(
        "Invalid parameter: top_k must be between 1 and the number of tags (" +
        std::to_string(num_tags) + "), but found " + std::to_string(top_k) + ".");
  }
}

TagCandidates decodeTokenTags(const VornVector& output, const std::string& token, uint32_t top_k,
                              const LabelToTag& label_to_tag, const TagToLabel& tag_to_label) {
  checkTopK(top_k, output.len);
  TopKActivationsQueue best = output.topKNeurons(top_k + 1);
  TagCandidates candidates;
  candidates.reserve(best.size());
  while (!best.empty()) {
    const auto [activation, neuron] = best.top();
    best.pop();
    candidates.emplace_back(util::mapAt(label_to_tag, neuron), activation);
  }

  // Must run before the outside-tag rule: the forced 1.0 is above 0.9, so that rule cannot remove
  // the tag again.
  forcePunctuationTag(token, candidates, util::mapAt(label_to_tag, 0u));

  const auto& most_probable = candidates.back();
  // With top_k = 1, an outside tag at 0.85 over a runner-up at 0.10 is dropped and the runner-up
  // returned; over a runner-up at 0.03 it stays.
  const bool drop_outside_tag = util::mapAt(tag_to_label, most_probable.first) == 0 &&
                                most_probable.second < kOutsideTagConfidence &&
                                candidates[top_k - 1].second >= kRunnerUpThreshold;
  if (drop_outside_tag) {
    candidates.pop_back();
  }
  std::reverse(candidates.begin(), candidates.end());
  if (!drop_outside_tag) {
    candidates.pop_back();
  }
  return candidates;
}

}  // namespace kestrin::vorn::NER
