#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ner/rules/Rule.h"
#include "ner/rules/RuleCollection.h"

// The built-in entity rules. Every call builds a new rule, compiling its
// expression anew: callers build once and reuse.
namespace kestrin::data::ner {

RulePtr creditCardNumberPattern();
RulePtr emailPattern();
RulePtr phoneNumberPattern();
RulePtr medicalLicensePattern();
RulePtr bankNumberPattern();
RulePtr ssnPattern();
RulePtr creditCardCvvPattern();
RulePtr usDriversLicensePattern();
RulePtr usPassportPattern();
RulePtr ipAddressPattern();

// The rule of an entity name (exact, case-sensitive); any other name fails
// with std::invalid_argument "No rule for entity '<name>'.".
RulePtr getRuleForEntity(const std::string& entity);

// One rule per name, in list order (a name listed twice gives two rules).
std::shared_ptr<RuleCollection> getRuleCollection(const std::vector<std::string>& entities);

}  // namespace kestrin::data::ner
