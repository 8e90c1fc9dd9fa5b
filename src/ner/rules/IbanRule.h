#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ner/rules/Pattern.h"

namespace kestrin::data::ner {

enum class BbanCharKind : uint32_t { Letters = 0, Digits = 1, AlphaNumeric = 2 };

// A stretch of a basic bank account number.
struct BbanComponent {
  uint64_t count;
  BbanCharKind kind;
};

BbanComponent letters(uint64_t count);
BbanComponent digits(uint64_t count);
BbanComponent alphaNumeric(uint64_t count);

// A country's IBAN: its code, two check digits, then the BBAN stretches.
struct IbanFormat {
  std::string country_code;
  std::vector<BbanComponent> bban;
};

// The 84 country layouts, and each country's compiled expression, built
// once when the program loads.
extern const std::vector<IbanFormat> ibanFormats;
extern const std::unordered_map<std::string, std::regex> ibanCountryRegexes;

// The expression of one country's IBAN, upper- or lower-case code, each
// character optionally followed by one space. Fails with
// std::invalid_argument unless the code is two capital ASCII letters.
std::regex ibanCountryRegex(const std::string& country_code,
                            const std::vector<BbanComponent>& bban);

// The "IBAN" rule: broad candidates, each narrowed by validateIban.
std::shared_ptr<Pattern> ibanPattern();

// The leftmost part of the candidate that fits its country's layout and
// passes the MOD 97-10 check, or nothing.
std::optional<ValidatorSubMatch> validateIban(const std::string& candidate);

}  // namespace kestrin::data::ner
