/*
 * Turns declared entity names into tag objects and decides which of them the model learns. The
 * split sends plain names through nerTagFromName and keeps apart those that are left to a rule.
 */
#include "automl/pax/ner/NerTags.h"

#include <algorithm>

#include "ner/NerLearnedTag.h"
#include "ner/TagFromName.h"

namespace kestrin::automl::pax {

data::ner::NerTagPtr nerTagFromName(const std::string& name) {
  return data::ner::getLearnedTagFromName(name);
}

const std::vector<std::string>& builtInRuleEntities() {
  static const std::vector<std::string> entities = {"EMAIL", "PHONENUMBER", "CREDITCARDNUMBER",
                                                    "CREDITCARDCVV", "IBAN"};
  return entities;
}

data::FeatureEnhancementConfig defaultNerFeatureConfig() {
  return data::FeatureEnhancementConfig(true, true, true, true, true, true, true);
}

std::pair<std::vector<data::ner::NerTagPtr>, std::unordered_set<std::string>> initialNerTags(
    const std::string& default_tag, const std::vector<TokenTag>& tags,
    const std::shared_ptr<data::ner::Rule>& rule, bool ignore_rule_tags) {
  // Without a rule this list is empty, so every declared name goes to the model.
  const std::vector<std::string> entities = rule ? rule->entities() : std::vector<std::string>{};
  std::vector<data::ner::NerTagPtr> model_tags = {nerTagFromName(default_tag)};
  std::unordered_set<std::string> rule_only;
  for (const TokenTag& tag : tags) {
    if (const auto* learned = std::get_if<data::ner::NerLearnedTag>(&tag)) {
      model_tags.push_back(std::make_shared<data::ner::NerLearnedTag>(*learned));
      continue;
    }
    const auto& name = std::get<std::string>(tag);
    // With default "O", names "NAME" and "EMAIL" and a rule for "EMAIL", the model gets "O" and
    // "NAME" while rule_only gets "EMAIL". A ready-made learned tag never reaches this test.
    if (ignore_rule_tags && std::find(entities.begin(), entities.end(), name) != entities.end()) {
      rule_only.insert(name);
    } else {
      model_tags.push_back(nerTagFromName(name));
    }
  }
  return {std::move(model_tags), std::move(rule_only)};
}

}  // namespace kestrin::automl::pax
