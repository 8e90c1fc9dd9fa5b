/*
 * Decides whether text already matched by an expression is kept. Card and licence numbers are
 * reduced to their digits and tested by checksum, while addresses are split at their separators
 * and tested by shape and range. Accepting returns the span of the whole input, separators
 * included, and rejecting returns nullopt.
 */
#include "ner/rules/Validators.h"

#include <algorithm>

#include "ner/NerUtils.h"
#include "text/StringManipulation.h"
#include "utils/Ascii.h"

namespace kestrin::data::ner {

namespace {

std::optional<ValidatorSubMatch> whole(const std::string& text) {
  return ValidatorSubMatch{0, text.size()};
}

// A dotted-quad part. The expression only hands over digits; any other
// text, and a value that would not fit, is out of range rather than an
// error.
bool validQuadPart(const std::string& part) {
  // A lone "0" passes, but "01" does not.
  if (part.size() >= 2 && part.front() == '0') {
    return false;
  }
  // Three digits at most keep the value passed to stoi within 999, far from overflow.
  if (part.size() > 3 || !std::all_of(part.begin(), part.end(), ascii::isDigit)) {
    return false;
  }
  return std::stoi(part) <= 255;
}

std::optional<ValidatorSubMatch> validateDottedQuad(const std::string& text) {
  const auto parts = text::split(text, '.');
  if (parts.size() != 4 || !std::all_of(parts.begin(), parts.end(), validQuadPart)) {
    return std::nullopt;
  }
  return whole(text);
}

std::optional<ValidatorSubMatch> validateColonForm(const std::string& text) {
  const size_t gap = text.find("::");
  if (gap != std::string::npos) {
    // The search resumes after the first gap, so "1::2::3" is rejected: its second gap breaks the
    // rule of one.
    if (text.find("::", gap + 2) != std::string::npos) {
      return std::nullopt;
    }
    return whole(text);
  }
  if (text::split(text, ':').size() != 8) {
    return std::nullopt;
  }
  return whole(text);
}

}  // namespace

std::optional<ValidatorSubMatch> validateCreditCardNumber(const std::string& text) {
  const std::string digits = utils::digitsOnly(text);
  if (digits.size() < 12 || digits.size() > 19) {
    return std::nullopt;
  }
  uint32_t sum = 0;
  bool doubled = false;
  // Goes from the right, where the check digit is added undoubled, then doubles every second
  // digit.
  for (auto digit = digits.rbegin(); digit != digits.rend(); ++digit) {
    uint32_t value = *digit - '0';
    if (doubled) {
      // Subtracting 9 adds up the two digits of a doubled value: 8 becomes 16, then 7.
      value = value >= 5 ? 2 * value - 9 : 2 * value;
    }
    sum += value;
    doubled = !doubled;
  }
  if (sum % 10 != 0) {
    return std::nullopt;
  }
  return whole(text);
}

std::optional<ValidatorSubMatch> validateMedicalLicense(const std::string& text) {
  const std::string digits = utils::digitsOnly(text);
  // Without a digit, back() and the step past rbegin() below would be undefined.
  if (digits.empty()) {
    return std::nullopt;
  }
  const uint64_t check = digits.back() - '0';
  uint64_t sum = 0;
  uint64_t weight = 2;
  // Skips the check digit itself. For "125" the sum is 2*2 + 1*1 = 5, which equals the check digit
  // 5. Unlike the card sum, products of 10 or more are added whole.
  for (auto digit = digits.rbegin() + 1; digit != digits.rend(); ++digit) {
    sum += weight * static_cast<uint64_t>(*digit - '0');
    // Switches between 2 and 1.
    weight = 3 - weight;
  }
  if (sum % 10 != check) {
    return std::nullopt;
  }
  return whole(text);
}

std::optional<ValidatorSubMatch> validateIpAddress(const std::string& text) {
  if (text.find(':') == std::string::npos) {
    return validateDottedQuad(text);
  }
  return validateColonForm(text);
}

}  // namespace kestrin::data::ner
