/*
 * Runs a rule over a whole sentence instead of token by token, so one match can span several
 * tokens. Joining the tokens records where each begins and ends, and those offsets map the match's
 * bytes back to tokens.
 */
#include "ner/rules/TokenRules.h"

#include <algorithm>

#include "utils/Ascii.h"
#include "utils/ParallelLoop.h"

namespace kestrin::data::ner {

SentenceCandidates applyRuleToTokens(const Rule& rule, const std::vector<std::string>& tokens) {
  std::string sentence;
  std::vector<size_t> starts;
  std::vector<size_t> ends;
  starts.reserve(tokens.size());
  ends.reserve(tokens.size());
  for (const auto& token : tokens) {
    if (!sentence.empty()) {
      sentence += ' ';
    }
    sentence += ascii::toLower(token);
    ends.push_back(sentence.size());
    // Correct only while lower-casing keeps the token's byte length.
    starts.push_back(sentence.size() - token.size());
  }

  SentenceCandidates candidates(tokens.size());
  for (const auto& match : rule.apply(sentence)) {
    const size_t match_end = match.start + match.length;
    // The first token ending after the match starts. For "my ssn" the ends are 2 and 6, so a match
    // at byte 3 begins with token 1.
    size_t i = std::upper_bound(ends.begin(), ends.end(), match.start) - ends.begin();
    for (; i < tokens.size() && starts[i] < match_end; i++) {
      candidates[i].emplace_back(match.entity, match.score);
    }
  }
  return candidates;
}

std::vector<SentenceCandidates> applyRuleToTokenLists(
    const Rule& rule, const std::vector<std::vector<std::string>>& sentences) {
  std::vector<SentenceCandidates> results(sentences.size());
  // Each index writes its own presized slot, so the loop needs no lock.
  parallel::forEach(sentences.size(),
                    [&](size_t i) { results[i] = applyRuleToTokens(rule, sentences[i]); });
  return results;
}

}  // namespace kestrin::data::ner
