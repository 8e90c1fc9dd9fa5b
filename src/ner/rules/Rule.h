#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::data::ner {

// One match of a rule in a text, in bytes from the text's start.
struct RuleMatch {
  std::string entity;
  float score;
  size_t start;
  size_t length;
};

// The part of a regular-expression match that a validator accepts, relative
// to the match's start.
struct ValidatorSubMatch {
  size_t offset;
  size_t length;
};

// Accepts (possibly narrowing) or rejects the text of a whole match; an empty
// validator accepts every match unchanged.
using Validator = std::function<std::optional<ValidatorSubMatch>(const std::string&)>;

// A word whose presence near a match adds `weight` to its score.
struct ContextKeyword {
  std::string keyword;
  float weight;
};

// Finds entities in one text. Rules are immutable while in use and keep
// nothing between calls, so one rule serves many threads at once. They
// never log matched text.
class Rule {
 public:
  // The matches in `text`; their order is the rule's own.
  virtual std::vector<RuleMatch> apply(const std::string& text) const = 0;

  virtual std::vector<std::string> entities() const = 0;

  virtual ~Rule() = default;
};

using RulePtr = std::shared_ptr<Rule>;

}  // namespace kestrin::data::ner
