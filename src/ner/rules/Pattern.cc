/*
 * Applies one entity's expression or scanner to a text and turns the matches into scored results.
 * A validator, if there is one, sees each match first and may reject or narrow it. The score is
 * then taken on the span that is left, because the context window is measured from that span.
 */
#include "ner/rules/Pattern.h"

#include <algorithm>
#include <string_view>

namespace kestrin::data::ner {

namespace {

// How far on either side of a match its context keywords are looked for.
constexpr size_t kContextBytes = 30;

// Matches never overlap: each search resumes where the previous match ended.
std::vector<TextSpan> regexMatches(const std::regex& regex, const std::string& text) {
  std::vector<TextSpan> spans;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), regex);
       it != std::sregex_iterator(); ++it) {
    spans.push_back({static_cast<size_t>(it->position()), static_cast<size_t>(it->length())});
  }
  return spans;
}

}  // namespace

Pattern::Pattern(std::string entity, const std::string& expression, float base_score,
                 std::vector<ContextKeyword> context_keywords, Validator validator)
    : _entity(std::move(entity)),
      _matcher(std::regex(expression)),
      _base_score(base_score),
      _context_keywords(std::move(context_keywords)),
      _validator(std::move(validator)) {}

Pattern::Pattern(std::string entity, MatchScanner scanner, float base_score,
                 std::vector<ContextKeyword> context_keywords, Validator validator)
    : _entity(std::move(entity)),
      _matcher(scanner),
      _base_score(base_score),
      _context_keywords(std::move(context_keywords)),
      _validator(std::move(validator)) {}

std::shared_ptr<Pattern> Pattern::make(std::string entity, const std::string& expression,
                                       float base_score,
                                       std::vector<ContextKeyword> context_keywords,
                                       Validator validator) {
  return std::make_shared<Pattern>(std::move(entity), expression, base_score,
                                   std::move(context_keywords), std::move(validator));
}

std::shared_ptr<Pattern> Pattern::make(std::string entity, MatchScanner scanner, float base_score,
                                       std::vector<ContextKeyword> context_keywords,
                                       Validator validator) {
  return std::make_shared<Pattern>(std::move(entity), scanner, base_score,
                                   std::move(context_keywords), std::move(validator));
}

std::vector<RuleMatch> Pattern::apply(const std::string& text) const {
  std::vector<RuleMatch> results;
  for (TextSpan match : matches(text)) {
    if (_validator) {
      const auto accepted = _validator(text.substr(match.start, match.length));
      if (!accepted) {
        continue;
      }
      // The validator counts from the start of the match, so its offset is shifted into the text:
      // a match at 10 accepted from offset 3 starts at 13.
      match = {match.start + accepted->offset, accepted->length};
    }
    const float match_score = score(text, match);
    // The sum is exactly 0 when the base is 0 and no keyword was found, as for a bare three-digit
    // number under the CREDITCARDCVV rule.
    if (match_score == 0) {
      continue;
    }
    // Several keywords can push the sum past 1: a base of 0.8 with two keywords of 0.2 makes 1.2,
    // reported as 1.
    results.push_back({_entity, std::min(match_score, 1.0F), match.start, match.length});
  }
  return results;
}

std::vector<TextSpan> Pattern::matches(const std::string& text) const {
  if (const auto* regex = std::get_if<std::regex>(&_matcher)) {
    return regexMatches(*regex, text);
  }
  return std::get<MatchScanner>(_matcher)(text);
}

// The window includes the match itself. A keyword adds its weight once, however often it occurs;
// it is compared case-sensitively and may be part of a longer word, as "card" is in "discard".
float Pattern::score(const std::string& text, const TextSpan& match) const {
  float total = _base_score;
  if (_context_keywords.empty()) {
    return total;
  }
  // The comparison keeps the unsigned subtraction from wrapping: a match at 12 has its window
  // start at 0, one at 50 at 20.
  const size_t begin = match.start > kContextBytes ? match.start - kContextBytes : 0;
  const size_t end = std::min(match.start + match.length + kContextBytes, text.size());
  const std::string_view window = std::string_view(text).substr(begin, end - begin);
  for (const auto& [keyword, weight] : _context_keywords) {
    if (keyword.empty() || window.find(keyword) != std::string_view::npos) {
      total += weight;
    }
  }
  return total;
}

}  // namespace kestrin::data::ner
