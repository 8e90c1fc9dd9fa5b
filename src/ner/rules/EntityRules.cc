/*
 * Defines expressions, base scores, context keywords and validators for entity rules, and finds a
 * rule by its entity name. The lookup goes through a table of builder functions, so an expression
 * is compiled only when its rule is asked for. The rules are independent of one another: nine
 * plain digits fit the bank number, SSN and passport expressions alike, and a collection holding
 * those rules can report all three.
 */
#include "ner/rules/EntityRules.h"

#include <stdexcept>
#include <unordered_map>

#include "ner/rules/EmailScanner.h"
#include "ner/rules/IbanRule.h"
#include "ner/rules/Pattern.h"
#include "ner/rules/Validators.h"

namespace kestrin::data::ner {

namespace {

// Takes 13 to 17 digits: a group of 4, two of 3 or 4 and a last one of 3 to 5, with at most one
// hyphen or space between groups. A leading 5 must be followed by 0 to 5.
const std::string kCreditCardNumber =
    R"(\b(([24613]\d{3})|(5[0-5]\d{2}))[- ]?(\d{3,4})[- ]?(\d{3,4})[- ]?(\d{3,5})\b)";

// Inside the first bracket "\b" is the backspace character.
const std::string kPhoneNumber =
    R"((([\+\b]\d{1,3}[\.\- \(]\(?)|\b|\()\d{3}\)?[\.\- ]?\d{3}[\.\- ]?\d{4}\b)";

// The alternation is not grouped: the leading \b belongs to the first
// alternative, the trailing one to the second.
const std::string kMedicalLicense =
    R"(\b[abcdefghjklmprstuxABCDEFGHJKLMPRSTUX][a-zA-Z]\d{7}|[abcdefghjklmprstuxABCDEFGHJKLMPRSTUX]9\d{7}\b)";

// Each piece of the literal but the last ends in "|", which joins it to the next; without it two
// alternatives would fuse into one. The alternatives overlap: a letter followed by 1 to 14 or by
// 18 digits fits, while one followed by 15 to 17 digits fits none.
const std::string kUsDriversLicense =
    R"(\b([a-zA-Z][0-9]{3,6}|[a-zA-Z][0-9]{5,9}|[a-zA-Z][0-9]{6,8}|[a-zA-Z][0-9]{4,8}|)"
    R"([a-zA-Z][0-9]{9,11}|[a-zA-Z]{1,2}[0-9]{5,6}|H[0-9]{8}|V[0-9]{6}|X[0-9]{8}|)"
    R"([a-zA-Z]{2}[0-9]{2,5}|[a-zA-Z]{2}[0-9]{3,7}|[0-9]{2}[a-zA-Z]{3}[0-9]{5,6}|)"
    R"([a-zA-Z][0-9]{13,14}|[a-zA-Z][0-9]{18}|[a-zA-Z][0-9]{6}R|[a-zA-Z][0-9]{9}|)"
    R"([a-zA-Z][0-9]{1,12}|[0-9]{9}[a-zA-Z]|[a-zA-Z]{2}[0-9]{6}[a-zA-Z]|[0-9]{8}[a-zA-Z]{2}|)"
    R"([0-9]{3}[a-zA-Z]{2}[0-9]{4}|[a-zA-Z][0-9][a-zA-Z][0-9][a-zA-Z]|[0-9]{7,8}[a-zA-Z])\b)";

const std::string kIpAddress =
    R"(\b(\d{1,3}(\.\d{1,3}){3}\b)|((::)?[\da-fA-F]{1,4}(:?:[\da-fA-F]{1,4}){0,7}(::|\b)))";

std::vector<ContextKeyword> weighted(const std::vector<std::string>& keywords, float weight) {
  std::vector<ContextKeyword> list;
  for (const auto& keyword : keywords) {
    list.push_back({keyword, weight});
  }
  return list;
}

std::vector<ContextKeyword> concat(std::vector<ContextKeyword> first,
                                   const std::vector<ContextKeyword>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

const std::vector<std::string> kCardWords = {"credit",   "card", "visa", "mastercard",
                                             "discover", "amex", "debit"};

using Builder = RulePtr (*)();

// The table holds plain function pointers, so ibanPattern, which returns a pointer to Pattern
// rather than a RulePtr, needs the captureless lambda to convert its result.
const std::unordered_map<std::string, Builder>& builders() {
  static const std::unordered_map<std::string, Builder> table = {
      {"CREDITCARDNUMBER", creditCardNumberPattern},
      {"EMAIL", emailPattern},
      {"PHONENUMBER", phoneNumberPattern},
      {"MEDICAL_LICENSE", medicalLicensePattern},
      {"BANK_NUMBER", bankNumberPattern},
      {"SSN", ssnPattern},
      {"CREDITCARDCVV", creditCardCvvPattern},
      {"USDRIVERSLICENSE", usDriversLicensePattern},
      {"USPASSPORT", usPassportPattern},
      {"IPADDRESS", ipAddressPattern},
      {"IBAN", [] { return RulePtr(ibanPattern()); }},
  };
  return table;
}

}  // namespace

RulePtr creditCardNumberPattern() {
  return Pattern::make("CREDITCARDNUMBER", kCreditCardNumber, 0.8F, weighted(kCardWords, 0.2F),
                       validateCreditCardNumber);
}

RulePtr emailPattern() {
  return Pattern::make(
      "EMAIL", findEmailMatches, 0.6F,
      {{"email", 0.4F}, {"gmail", 0.3F}, {"outlook", 0.1F}, {"contact", 0.1F}, {"mail", 0.1F}},
      nullptr);
}

RulePtr phoneNumberPattern() {
  return Pattern::make("PHONENUMBER", kPhoneNumber, 0.6F,
                       concat(weighted({"phone", "cell", "mobile", "number", "tele", "call"}, 0.2F),
                              weighted({"text", "contact"}, 0.1F)),
                       nullptr);
}

RulePtr medicalLicensePattern() {
  return Pattern::make("MEDICAL_LICENSE", kMedicalLicense, 0.3F,
                       {{"medical", 0.5F}, {"license", 0.2F}, {"certificate", 0.3F}, {"dea", 0.4F}},
                       validateMedicalLicense);
}

RulePtr bankNumberPattern() {
  return Pattern::make("BANK_NUMBER", R"(\b[0-9]{8,17}\b)", 0.3F,
                       {{"bank", 0.5F},
                        {"account", 0.2F},
                        {"check", 0.3F},
                        {"checking", 0.4F},
                        {"save", 0.3F},
                        {"saving", 0.4F},
                        {"debit", 0.3F}},
                       nullptr);
}

// The two separators are optional and need not agree: 123456789 matches, and so does 123-45 6789.
RulePtr ssnPattern() {
  return Pattern::make("SSN", R"(\b([0-9]{3})([- .]?)([0-9]{2})([- .]?)([0-9]{4})\b)", 0.4F,
                       {{"ssn", 0.6F}, {"social", 0.3F}, {"security", 0.2F}, {"ssid", 0.5F}},
                       nullptr);
}

// With a base of 0, three digits count only when a keyword is near: without one the score stays 0
// and Pattern::apply drops the match. The word "code" alone gives 0.3.
RulePtr creditCardCvvPattern() {
  return Pattern::make(
      "CREDITCARDCVV", R"(\b[0-9]{3}\b)", 0.0F,
      concat(concat(weighted({"cvv", "cvc", "cvn"}, 0.9F), weighted(kCardWords, 0.6F)),
             weighted({"security", "code"}, 0.3F)),
      nullptr);
}

RulePtr usDriversLicensePattern() {
  return Pattern::make("USDRIVERSLICENSE", kUsDriversLicense, 0.1F,
                       {{"drive", 0.5F},
                        {"license", 0.5F},
                        {"permit", 0.4F},
                        {"driving", 0.3F},
                        {"id", 0.4F},
                        {"identification", 0.4F}},
                       nullptr);
}

RulePtr usPassportPattern() {
  return Pattern::make(
      "USPASSPORT", R"(\b([A-Za-z][0-9]{8}|[0-9]{9})\b)", 0.1F,
      concat({{"passport", 0.7F}}, weighted({"us", "travel", "united", "states"}, 0.3F)), nullptr);
}

RulePtr ipAddressPattern() {
  return Pattern::make("IPADDRESS", kIpAddress, 0.6F,
                       {{"ip", 0.3F}, {"address", 0.3F}, {"internet", 0.2F}}, validateIpAddress);
}

RulePtr getRuleForEntity(const std::string& entity) {
  const auto found = builders().find(entity);
  if (found == builders().end()) {
    throw std::invalid_argument("No rule for entity '" + entity + "'.");
  }
  return found->second();
}

// One unknown name fails the whole call; an empty list gives a collection without rules.
std::shared_ptr<RuleCollection> getRuleCollection(const std::vector<std::string>& entities) {
  std::vector<RulePtr> rules;
  for (const auto& entity : entities) {
    rules.push_back(getRuleForEntity(entity));
  }
  return std::make_shared<RuleCollection>(std::move(rules));
}

}  // namespace kestrin::data::ner
