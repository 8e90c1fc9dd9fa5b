#pragma once

#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "ner/rules/Rule.h"
#include "ner/rules/TextSpan.h"

namespace kestrin::data::ner {

// A rule for one entity: the matches of an expression, each optionally
// checked by a validator, scored from a base and the context keywords found
// within 30 bytes of it, capped at 1; a score of 0 drops the match.
class Pattern final : public Rule {
 public:
  // Compiles `expression` (ECMAScript, no flags) once; an invalid one throws
  // std::regex_error.
  Pattern(std::string entity, const std::string& expression, float base_score,
          std::vector<ContextKeyword> context_keywords, Validator validator);

  // The same over a scanner that finds exactly an expression's matches
  // without std::regex's recursion per matched byte.
  Pattern(std::string entity, MatchScanner scanner, float base_score,
          std::vector<ContextKeyword> context_keywords, Validator validator);

  static std::shared_ptr<Pattern> make(std::string entity, const std::string& expression,
                                       float base_score,
                                       std::vector<ContextKeyword> context_keywords,
                                       Validator validator);
  static std::shared_ptr<Pattern> make(std::string entity, MatchScanner scanner, float base_score,
                                       std::vector<ContextKeyword> context_keywords,
                                       Validator validator);

  // In text order.
  std::vector<RuleMatch> apply(const std::string& text) const final;

  std::vector<std::string> entities() const final { return {_entity}; }

 private:
  std::vector<TextSpan> matches(const std::string& text) const;
  float score(const std::string& text, const TextSpan& match) const;

  std::string _entity;
  std::variant<std::regex, MatchScanner> _matcher;
  float _base_score;
  std::vector<ContextKeyword> _context_keywords;
  Validator _validator;
};

}  // namespace kestrin::data::ner
