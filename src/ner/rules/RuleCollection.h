#pragma once

#include <string>
#include <vector>

#include "ner/rules/Rule.h"

namespace kestrin::data::ner {

// Several rules applied to one text, their matches merged by score. Its
// owner may append to `rules` between uses.
class RuleCollection final : public Rule {
 public:
  explicit RuleCollection(std::vector<RulePtr> rules) : rules(std::move(rules)) {}

  // Every rule's matches, highest score first; equal scores in no defined
  // order, overlaps and duplicates kept.
  std::vector<RuleMatch> apply(const std::string& text) const final;

  // Each rule's entity names, once each, in no defined order.
  std::vector<std::string> entities() const final;

  std::vector<RulePtr> rules;
};

}  // namespace kestrin::data::ner
