/*
 * Reads a token, a decimal or a timestamp in seconds from one text, knowing nothing of rows or
 * columns. A parser that cannot read its text throws, and the cast transformations replace that
 * exception with the one castError builds.
 */
#include "data/transformations/casts/CastElements.h"

#include <limits>

#include "dataset/Timestamp.h"
#include "utils/parsing/NumberParsing.h"

namespace kestrin::data {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

}  // namespace

uint32_t parseToken(const std::string& text) {
  const auto value = util::parseIntegerPrefix(text);
  if (!value) {
    throw std::invalid_argument("Cannot read an integer from '" + text + "'.");
  }
  // Checked before the narrowing, which works modulo 2^32: 4294967295 passes, while 4294967296
  // would otherwise become token 0.
  if (*value < 0 || *value > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Value '" + text + "' cannot be cast to type uint32.");
  }
  return static_cast<uint32_t>(*value);
}

float parseDecimal(const std::string& text) {
  const auto value = util::parseFloatPrefix(text);
  if (!value) {
    throw std::invalid_argument("Cannot read a decimal from '" + text + "'.");
  }
  return *value;
}

int64_t parseTimestampSeconds(const std::string& text, const std::string& format) {
  return dataset::daysSinceEpoch(dataset::parseTimestamp(text, format)) * kSecondsPerDay;
}

// Returned rather than thrown, so the caller writes the throw itself.
std::invalid_argument castError(const std::string& row, const std::string& column,
                                const std::string& label) {
  return std::invalid_argument("Invalid row '" + row + "' in column '" + column +
                               "'. Cannot cast '" + row + "' to " + label);
}

}  // namespace kestrin::data
