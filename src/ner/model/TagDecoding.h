#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vector/VornVector.h"

namespace kestrin::vorn::NER {

// (tag, probability) pairs of one token.
using TagCandidates = std::vector<std::pair<std::string, float>>;
// Per sentence, per token, its candidates, most probable first.
using SentenceTags = std::vector<std::vector<TagCandidates>>;

using LabelToTag = std::unordered_map<uint32_t, std::string>;
using TagToLabel = std::unordered_map<std::string, uint32_t>;

// True for a non-empty text made only of the 32 ASCII punctuation bytes.
bool isAllPunctuation(const std::string& token);

// On a token made only of punctuation, puts the outside tag at the most
// probable end of `candidates` (held least probable first) with probability
// 1.0, keeping the length: an outside tag already there moves, otherwise it
// is appended and the least probable entry dropped.
void forcePunctuationTag(const std::string& token, TagCandidates& candidates,
                         const std::string& outside_tag);

// Refuses a top_k outside 1..num_tags with std::invalid_argument: the
// outside-tag rule reads the candidate at top_k - 1, which must exist.
void checkTopK(uint32_t top_k, uint32_t num_tags);

// The top_k candidates of one token, most probable first, from its softmax
// output row: the top_k + 1 best neurons, the punctuation rule, then the
// outside-tag rule (an outside tag below 0.9 gives way when the runner-up
// holds at least 0.05).
TagCandidates decodeTokenTags(const VornVector& output, const std::string& token, uint32_t top_k,
                              const LabelToTag& label_to_tag, const TagToLabel& tag_to_label);

}  // namespace kestrin::vorn::NER
