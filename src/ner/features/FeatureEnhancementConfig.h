#pragma once

#include <array>
#include <cstdint>
#include <regex>
#include <string>
#include <unordered_set>
#include <vector>

#include "archive/Archive.h"

namespace kestrin::data {

// Switches for the hand-made hints of an NER feature line: dates, number
// classes, capitalisation, and keywords near the token. The keyword sets are
// fixed; the e-mail expression is carried for callers, no hint uses it.
class FeatureEnhancementConfig {
 public:
  FeatureEnhancementConfig(bool enhance_names, bool enhance_location_features,
                           bool enhance_organization_features, bool enhance_case_features,
                           bool enhance_numerical_features, bool find_emails,
                           bool find_phonenumbers);

  // A missing switch is on.
  explicit FeatureEnhancementConfig(const ar::Archive& archive);

  ar::ArchivePtr toArchive() const;

  // The hints of token `index`, each followed by a space: only
  // "A_VALID_DATE " for a date.
  std::string getEnhancedFeatures(const std::vector<std::string>& tokens, uint32_t index,
                                  const std::vector<std::string>& cleaned_tokens) const;

  // "IS_UIN", "SSN", "MAYBE_PHONE", "MAYBE_ZIP_CODE", "IS_NUMBER_OR_UIN" or "".
  static std::string numberClass(const std::string& text);

  const std::regex& emailRegex() const { return _email_regex; }

 private:
  std::string caseFeatures(const std::vector<std::string>& tokens, uint32_t index,
                           const std::string& word) const;
  std::string keywordFeatures(const std::vector<std::string>& cleaned_tokens, uint32_t index) const;

  // The switches in the order of their archive keys.
  static const std::array<bool FeatureEnhancementConfig::*, 7>& switches();

  bool _enhance_names;
  bool _enhance_location_features;
  bool _enhance_organization_features;
  bool _enhance_case_features;
  bool _enhance_numerical_features;
  bool _find_emails;
  bool _find_phonenumbers;

  std::unordered_set<std::string> _location_words;
  std::unordered_set<std::string> _organization_words;
  std::unordered_set<std::string> _named_words;
  std::unordered_set<std::string> _phone_words;
  std::unordered_set<std::string> _identification_keywords;

  std::regex _email_regex;
  // Matched whole against a cleaned token; neither recurses per byte, so a
  // long token is safe.
  std::regex _month_regex;
  std::regex _date_regex;
};

}  // namespace kestrin::data
