#pragma once

#include <optional>
#include <string>

#include "ner/rules/Rule.h"

// The check-digit and range validators of the entity rules. Each accepts the
// whole match (offset 0) or rejects it.
namespace kestrin::data::ner {

// Luhn over the text's 12 to 19 digits.
std::optional<ValidatorSubMatch> validateCreditCardNumber(const std::string& text);

// The last digit equals the last digit of the others weighted 2, 1, 2, ...
// from the right.
std::optional<ValidatorSubMatch> validateMedicalLicense(const std::string& text);

// A dotted quad of parts 0 to 255 without leading zeros, or a colon form of
// eight groups or with a single "::".
std::optional<ValidatorSubMatch> validateIpAddress(const std::string& text);

}  // namespace kestrin::data::ner
