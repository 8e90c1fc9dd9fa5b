#include "ner/SsnShape.h"

#include <cstddef>

namespace kestrin::data::ner {

// Both word boundaries hold in any whole match, which starts and ends with a
// digit.
const std::string kSsnPattern = R"(\b([0-9]{3})([- .]+)([0-9]{2})([- .]+)([0-9]{4})\b)";

namespace {

bool isSeparator(char c) { return c == '-' || c == ' ' || c == '.'; }

// Moves `at` past exactly `count` ASCII digits, or says there are fewer.
bool skipDigits(const std::string& text, size_t& at, size_t count) {
  for (size_t end = at + count; at < end; at++) {
    if (at >= text.size() || text[at] < '0' || text[at] > '9') {
      return false;
    }
  }
  return true;
}

// Moves `at` past a run of at least one separator.
bool skipSeparators(const std::string& text, size_t& at) {
  const size_t start = at;
  while (at < text.size() && isSeparator(text[at])) {
    at++;
  }
  return at > start;
}

}  // namespace

bool isSsnShape(const std::string& text) {
  size_t at = 0;
  return skipDigits(text, at, 3) && skipSeparators(text, at) && skipDigits(text, at, 2) &&
         skipSeparators(text, at) && skipDigits(text, at, 4) && at == text.size();
}

}  // namespace kestrin::data::ner
