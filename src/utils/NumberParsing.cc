#include "utils/NumberParsing.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>

#include <locale.h>

namespace kestrin::util {

namespace {

// CPython sets the process's locale from the environment, and a decimal
// comma or another set of white space must not change how data reads.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return locale;
}

}  // namespace

std::optional<float> parseFloatPrefix(const std::string& text) {
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  const float value = strtof_l(start, &end, cLocale());
  if (end == start || errno == ERANGE) {
    return std::nullopt;
  }
  return value;
}

std::optional<int64_t> parseIntegerPrefix(const std::string& text) {
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = strtoll_l(start, &end, 10, cLocale());
  if (end == start || errno == ERANGE) {
    return std::nullopt;
  }
  return static_cast<int64_t>(value);
}

}  // namespace kestrin::util
