#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "automl/types/TokenTagsDataType.h"
#include "ner/NerTag.h"
#include "ner/features/FeatureEnhancementConfig.h"
#include "ner/rules/Rule.h"

// The pieces of the named-entity backend that do not depend on the backend
// object: the tag made for a name, the built-in rules, the split of the
// declared tags and the default features.
namespace kestrin::automl::pax {

// The learned tag of an entity name; "SSN", "NAME" and "LOCATION" carry
// built-in checks. Never fails.
data::ner::NerTagPtr nerTagFromName(const std::string& name);

// The entities of the rules the "rules" option switches on, in order.
const std::vector<std::string>& builtInRuleEntities();

// Every feature switch on.
data::FeatureEnhancementConfig defaultNerFeatureConfig();

// The tags the model learns, the default tag first, and the names only a
// rule finds: with `ignore_rule_tags`, a declared name that `rule` detects
// gets no model output. Duplicates are left for the tag tracker to refuse.
std::pair<std::vector<data::ner::NerTagPtr>, std::unordered_set<std::string>> initialNerTags(
    const std::string& default_tag, const std::vector<TokenTag>& tags,
    const std::shared_ptr<data::ner::Rule>& rule, bool ignore_rule_tags);

}  // namespace kestrin::automl::pax
