/*
 * Recognises top-k metric names by regular expression and reads the numbers embedded in them. Each
 * pattern is compiled on first use and then shared.
 */
#include "engine/metrics/MetricNamePatterns.h"

#include <charconv>

namespace kestrin::vorn::metrics {

const std::regex& precisionAtKPattern() {
  static const std::regex pattern("precision@[1-9]\\d*");
  return pattern;
}

const std::regex& recallAtKPattern() {
  static const std::regex pattern("recall@[1-9]\\d*");
  return pattern;
}

const std::regex& hashPrecisionAtKPattern() {
  static const std::regex pattern("hash_precision@[1-9]\\d*");
  return pattern;
}

const std::regex& hashRecallAtKPattern() {
  static const std::regex pattern("hash_recall@[1-9]\\d*");
  return pattern;
}

std::optional<uint32_t> matchK(const std::string& name, const std::regex& pattern,
                               const std::string& prefix) {
  if (!std::regex_match(name, pattern)) {
    return std::nullopt;
  }
  uint32_t k = 0;
  const char* end = name.data() + name.size();
  auto [stop, error] = std::from_chars(name.data() + prefix.size(), end, k);
  // A k above 4294967295 passes the pattern but fails here, so "recall@4294967296" gives no k.
  if (error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return k;
}

float leadingFloat(std::string_view text) {
  float value = 0;
  // On failure from_chars leaves value untouched, hence the 0; "0.5)" gives 0.5 because parsing
  // stops at the parenthesis.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace kestrin::vorn::metrics
