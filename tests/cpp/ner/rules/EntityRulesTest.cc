/*
 * Covers the rules that find entities such as card numbers, phone numbers and addresses by
 * pattern, validator and nearby context words. Rules come from getRuleForEntity or, several at
 * once, from getRuleCollection. They are then run in two ways: apply on a raw text gives spans,
 * and applyRuleToTokens gives each token its (entity, score) pairs. The validators are also called
 * directly, and the last test sends very long tokens through a whole collection.
 */
#include "ner/rules/EntityRules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "ner/rules/TextSpan.h"
#include "ner/rules/TokenRules.h"
#include "ner/rules/Validators.h"

namespace kestrin::data::ner {
namespace {

using testing::expectError;
using Tokens = std::vector<std::string>;

const std::vector<std::string> kDefaultEntities = {"EMAIL", "PHONENUMBER", "CREDITCARDNUMBER",
                                                   "CREDITCARDCVV", "IBAN"};

// The (entity, score) pairs of each token, entity names and scores alike.
SentenceCandidates tag(const std::string& entity, const Tokens& tokens) {
  return applyRuleToTokens(*getRuleForEntity(entity), tokens);
}

// Builds the expected result from one flag per token: a flagged token gets a single pair and the
// others an empty list, so tagged must be as long as tokens.
SentenceCandidates tagsOf(const Tokens& tokens, const std::vector<bool>& tagged,
                          const std::string& entity, float score) {
  SentenceCandidates expected(tokens.size());
  for (size_t i = 0; i < tokens.size(); i++) {
    if (tagged[i]) {
      expected[i].emplace_back(entity, score);
    }
  }
  return expected;
}

// Runs the rule on the text as it stands, without splitting it into tokens, and keeps the position
// of each match but not its score.
std::vector<TextSpan> spans(const std::string& entity, const std::string& text) {
  std::vector<TextSpan> found;
  for (const auto& match : getRuleForEntity(entity)->apply(text)) {
    found.push_back({match.start, match.length});
  }
  return found;
}

TEST(EntityRules, FactoryAndCollections) {
  expectError<std::invalid_argument>([] { getRuleForEntity("email"); },
                                     "No rule for entity 'email'.");
  // One unknown name refuses the whole collection, even after a valid one. Names are also
  // case-sensitive, as "email" shows above.
  expectError<std::invalid_argument>(
      [] {
        getRuleCollection({"EMAIL", "nope"});
      },
      "No rule for entity 'nope'.");
  for (const std::string entity :
       {"CREDITCARDNUMBER", "EMAIL", "PHONENUMBER", "MEDICAL_LICENSE", "BANK_NUMBER", "SSN",
        "CREDITCARDCVV", "USDRIVERSLICENSE", "USPASSPORT", "IPADDRESS", "IBAN"}) {
    EXPECT_EQ(getRuleForEntity(entity)->entities(), std::vector<std::string>{entity});
  }

  const auto collection = getRuleCollection(kDefaultEntities);
  ASSERT_EQ(collection->rules.size(), kDefaultEntities.size());
  for (size_t i = 0; i < kDefaultEntities.size(); i++) {
    EXPECT_EQ(collection->rules[i]->entities(), std::vector<std::string>{kDefaultEntities[i]});
  }
  // Both lists are sorted because the order of entities() is not part of the check, unlike the
  // order of the rules above.
  auto entities = collection->entities();
  std::sort(entities.begin(), entities.end());
  auto expected = kDefaultEntities;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entities, expected);

  // A name given twice yields two rules but is listed once by entities(). Both rules fire, so
  // "123" carries the same pair twice; a caller that adds up pairs would count it double.
  const auto twice = getRuleCollection({"CREDITCARDCVV", "CREDITCARDCVV"});
  EXPECT_EQ(twice->rules.size(), 2u);
  EXPECT_EQ(twice->entities(), std::vector<std::string>{"CREDITCARDCVV"});
  EXPECT_EQ(applyRuleToTokens(*twice, {"cvv", "123"}),
            (SentenceCandidates{{}, {{"CREDITCARDCVV", 0.9F}, {"CREDITCARDCVV", 0.9F}}}));
  EXPECT_TRUE(getRuleCollection({})->rules.empty());
}

TEST(EntityRules, TokensOfMatchedEntities) {
  struct Case {
    std::string entity;
    Tokens tokens;
    std::vector<bool> tagged;
    // Reaches the expectation through flagged tokens, so its value has no effect in rows without a
    // flag.
    float score;
  };
  // A match may span several tokens and tags each of them, while context words raise the score and
  // stay untagged: the card number scores 0.8 alone and 1.0 after "credit card". A bare "123" is
  // too weak to be a CVV without such a word. Changing the last card digit from 1 to 2 moves the
  // Luhn sum from 30 to 31, which is no multiple of 10. Scores are compared exactly, so some are
  // written as float sums to get the same rounding.
  for (const auto& [entity, tokens, tagged, score] : std::vector<Case>{
           {"CREDITCARDNUMBER", {"4111", "1111", "1111", "1111"}, {1, 1, 1, 1}, 0.8F},
           {"CREDITCARDNUMBER", {"4111", "1111", "1111", "1112"}, {0, 0, 0, 0}, 0.8F},
           {"CREDITCARDNUMBER",
            {"my", "credit", "card", "4111", "1111", "1111", "1111"},
            {0, 0, 0, 1, 1, 1, 1},
            1.0F},
           {"CREDITCARDCVV", {"123"}, {0}, 0.0F},
           {"CREDITCARDCVV", {"cvv", "123"}, {0, 1}, 0.9F},
           {"CREDITCARDCVV", {"Card", "123"}, {0, 1}, 0.6F},
           {"CREDITCARDCVV", {"security", "code", "card", "123"}, {0, 0, 0, 1}, 1.0F},
           {"PHONENUMBER", {"555", "123", "4567"}, {1, 1, 1}, 0.6F},
           {"PHONENUMBER", {"tel:5551234567"}, {1}, 0.6F},
           {"PHONENUMBER", {"telephone", "555", "123", "4567"}, {0, 1, 1, 1}, 1.0F},
           {"EMAIL", {"john@example.com"}, {1}, 0.6F},
           {"EMAIL", {"Email:", "John@Example.com"}, {0, 1}, 1.0F},
           {"MEDICAL_LICENSE", {"AB1234563"}, {1}, 0.3F},
           {"MEDICAL_LICENSE", {"AB1234564"}, {0}, 0.3F},
           {"SSN", {"ssn", "123", "45", "6789"}, {0, 1, 1, 1}, 1.0F},
           {"USPASSPORT", {"passport", "A12345678"}, {0, 1}, 0.1F + 0.7F},
           {"BANK_NUMBER", {"account", "12345678"}, {0, 1}, 0.3F + 0.2F},
           {"IPADDRESS", {"ip", "0.0.0.0"}, {0, 1}, 0.6F + 0.3F},
           {"CREDITCARDNUMBER", {}, {}, 0.0F},
       }) {
    EXPECT_EQ(tag(entity, tokens), tagsOf(tokens, tagged, entity, score))
        << entity << " " << ::testing::PrintToString(tokens);
  }
}

TEST(EntityRules, MatchedTexts) {
  struct Case {
    std::string entity;
    std::string text;
    std::vector<TextSpan> expected;
  };
  // In "#1-555-123-4567" the "#" cannot open a country code, so the match begins after "#1-" at 3
  // and covers the remaining 12 characters. Social security numbers may be split by hyphens,
  // spaces, dots or nothing, but not by underscores. For addresses, "face" is made of hex digits
  // yet has no separator and is not matched.
  for (const auto& [entity, text, expected] : std::vector<Case>{
           // A backspace or "+" may open the country code, and "\-" is a hyphen.
           {"PHONENUMBER", "\b1 555 123 4567", {{0, 15}}},
           {"PHONENUMBER", "+1-555-123-4567", {{0, 15}}},
           {"PHONENUMBER", "#1-555-123-4567", {{3, 12}}},
           {"SSN", "123-45-6789", {{0, 11}}},
           {"SSN", "123 45 6789", {{0, 11}}},
           {"SSN", "123.45.6789", {{0, 11}}},
           {"SSN", "123456789", {{0, 9}}},
           {"SSN", "123_45_6789", {}},
           {"IPADDRESS", "0.0.0.0", {{0, 7}}},
           {"IPADDRESS", "256.1.1.1", {}},
           {"IPADDRESS", "01.2.3.4", {}},
           {"IPADDRESS", "face", {}},
           {"IPADDRESS", "1:2:3:4:5:6:7:8", {{0, 15}}},
           {"IPADDRESS", "1:2:3:4:5:6:7", {}},
           {"IPADDRESS", "fe80::1", {{0, 7}}},
           {"USDRIVERSLICENSE", "a123456R", {{0, 8}}},
       }) {
    EXPECT_EQ(spans(entity, text), expected) << entity << " " << text;
  }
}

TEST(EntityRules, UpperCaseAlternativesNeverMatchThroughTokens) {
  // The same text matches in full in MatchedTexts, where the rule sees it directly. Results from
  // apply therefore cannot be assumed to hold for applyRuleToTokens.
  EXPECT_EQ(tag("USDRIVERSLICENSE", {"a123456R"}), SentenceCandidates(1));
}

TEST(EntityRules, Validators) {
  using Check = std::optional<ValidatorSubMatch> (*)(const std::string&);
  struct Case {
    Check validate;
    std::string text;
    bool accepted;
  };
  // Octets must be 0 to 255 without a leading zero, and 99999999999 exceeds 32 bits, so it has to
  // be refused and not wrapped into range. An IPv6 address needs eight groups unless "::" stands
  // in for some, which it may do once: "1::2" passes and "1::2::3" does not. The rows for "0" and
  // ":::" pin down that such odd inputs are accepted.
  for (const auto& [validate, text, accepted] : std::vector<Case>{
           {validateCreditCardNumber, "4111 1111 1111 1111", true},
           {validateCreditCardNumber, "4111111111111112", false},
           {validateCreditCardNumber, "411111111117", true},
           {validateCreditCardNumber, "41111111113", false},
           {validateCreditCardNumber, "41111111111111111111", false},
           {validateMedicalLicense, "AB1234563", true},
           {validateMedicalLicense, "AB1234564", false},
           {validateMedicalLicense, "AB", false},
           {validateMedicalLicense, "0", true},
           {validateIpAddress, "0.0.0.0", true},
           {validateIpAddress, "255.255.255.255", true},
           {validateIpAddress, "256.1.1.1", false},
           {validateIpAddress, "01.2.3.4", false},
           {validateIpAddress, "1.2.3", false},
           {validateIpAddress, "1.2.3.x", false},
           {validateIpAddress, "1.2.3.99999999999", false},
           {validateIpAddress, "face", false},
           {validateIpAddress, "cafe", false},
           {validateIpAddress, "1::2::3", false},
           {validateIpAddress, ":::", true},
           {validateIpAddress, "1::2", true},
           {validateIpAddress, "1:2:3:4:5:6:7:8", true},
           {validateIpAddress, "1:2:3:4:5:6:7", false},
       }) {
    const auto answer = validate(text);
    ASSERT_EQ(answer.has_value(), accepted) << text;
    if (answer) {
      // An accepted text is returned whole; these validators do not trim it.
      EXPECT_EQ(answer->offset, 0u);
      EXPECT_EQ(answer->length, text.size());
    }
  }
}

TEST(EntityRules, LongSentencesOnWorkerThreads) {
  const auto rules = getRuleCollection(kDefaultEntities);
  std::string dotted;
  while (dotted.size() < 100000) {
    dotted += "a.";
  }
  // Every sentence has a token of more than 100000 characters, where a matcher that recursed for
  // each character would need a very deep stack. They stretch the local part, plain and dotted,
  // and then the domain. The third must stay untagged: its local part ends in a dot and its domain
  // has none.
  const std::vector<Tokens> sentences = {{std::string(100000, 'a') + "@b.cc"},
                                         {dotted + "a@b.cc", "x"},
                                         {"mail", dotted + "@b"},
                                         {"a@" + dotted + "cc"}};
  const auto tagged = applyRuleToTokenLists(*rules, sentences);
  ASSERT_EQ(tagged.size(), sentences.size());
  EXPECT_EQ(tagged[0], (SentenceCandidates{{{"EMAIL", 0.6F}}}));
  EXPECT_EQ(tagged[1], (SentenceCandidates{{{"EMAIL", 0.6F}}, {}}));
  EXPECT_EQ(tagged[2], SentenceCandidates(2));
  EXPECT_EQ(tagged[3], (SentenceCandidates{{{"EMAIL", 0.6F}}}));
}

}  // namespace
}  // namespace kestrin::data::ner
