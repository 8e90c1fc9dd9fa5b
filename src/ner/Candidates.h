#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kestrin::data::ner {

// The tags proposed for one token as (tag, probability) pairs, best first,
// and one such list per token of a sentence. "O" is the outside tag.
using TokenCandidates = std::vector<std::pair<std::string, float>>;
using SentenceCandidates = std::vector<TokenCandidates>;

}  // namespace kestrin::data::ner
