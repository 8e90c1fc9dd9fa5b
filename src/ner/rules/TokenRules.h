#pragma once

#include <string>
#include <vector>

#include "ner/Candidates.h"
#include "ner/rules/Rule.h"

namespace kestrin::data::ner {

// Applies the rule once to the sentence of the tokens, lower-cased and
// joined by spaces; every token that shares a byte with a match gets the
// match's (entity, score), in the rule's order of matches.
SentenceCandidates applyRuleToTokens(const Rule& rule, const std::vector<std::string>& tokens);

// applyRuleToTokens of every sentence, in parallel.
std::vector<SentenceCandidates> applyRuleToTokenLists(
    const Rule& rule, const std::vector<std::vector<std::string>>& sentences);

}  // namespace kestrin::data::ner
