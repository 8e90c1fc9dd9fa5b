/*
 * Runs each rule over the same text and pools the results, best score first; overlapping matches
 * of different rules are all kept.
 */
#include "ner/rules/RuleCollection.h"

#include <algorithm>
#include <unordered_set>

namespace kestrin::data::ner {

std::vector<RuleMatch> RuleCollection::apply(const std::string& text) const {
  std::vector<RuleMatch> matches;
  for (const auto& rule : rules) {
    auto found = rule->apply(text);
    matches.insert(matches.end(), std::make_move_iterator(found.begin()),
                   std::make_move_iterator(found.end()));
  }
  // std::sort is not stable, so matches of equal score come in no guaranteed order.
  std::sort(matches.begin(), matches.end(),
            [](const RuleMatch& a, const RuleMatch& b) { return a.score > b.score; });
  return matches;
}

// The set drops names shared by several rules, and the order is unspecified.
std::vector<std::string> RuleCollection::entities() const {
  std::unordered_set<std::string> names;
  for (const auto& rule : rules) {
    for (auto& name : rule->entities()) {
      names.insert(std::move(name));
    }
  }
  return {names.begin(), names.end()};
}

}  // namespace kestrin::data::ner
