/*
 * Reads numbers from the start of a text with the C library's own conversions, pinned to the "C"
 * locale. The float readers share one helper and differ only in whether a value outside the float
 * range is dropped or kept. The signed readers share another that sorts the outcome into three
 * cases, which become an empty optional or an exception.
 */
#include "utils/parsing/NumberParsing.h"

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include <locale.h>

namespace kestrin::util {

namespace {

// CPython sets the process's locale from the environment, and a decimal
// comma or another set of white space must not change how data reads.
locale_t cLocale() {
  // Created on the first call and kept for the life of the process; initialisation of a local
  // static runs once even when threads race to it.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return locale;
}

}  // namespace

namespace {

// strtof in the "C" locale: nothing without a number, and whether the value
// left the float range.
std::optional<float> strtofPrefix(const char* text, const char*& end, bool& out_of_range) {
  char* stop = nullptr;
  // The conversion sets errno on a range error but never clears it, so an ERANGE left by an
  // earlier call would be taken for this number's.
  errno = 0;
  const float value = strtof_l(text, &stop, cLocale());
  end = stop;
  out_of_range = errno == ERANGE;
  if (stop == text) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<float> parseFloatPrefix(const std::string& text) {
  const char* end = nullptr;
  return parseFloatPrefix(text.c_str(), end);
}

std::optional<float> parseFloatPrefix(const char* text, const char*& end) {
  bool out_of_range = false;
  const std::optional<float> value = strtofPrefix(text, end, out_of_range);
  // "1e50" overflows and is dropped here, while the text "inf" raises no range error and comes
  // back as infinity. `end` has already moved past a dropped number, which tells it from text
  // without one.
  if (out_of_range) {
    return std::nullopt;
  }
  return value;
}

std::optional<float> readFloatPrefix(const std::string& text) {
  const char* end = nullptr;
  return readFloatPrefix(text.c_str(), end);
}

std::optional<float> readFloatPrefix(const char* text, const char*& end) {
  bool out_of_range = false;
  return strtofPrefix(text, end, out_of_range);
}

uint64_t parseUnsignedPrefix(const char* text, const char*& end) {
  char* stop = nullptr;
  // Neither overflow nor a minus sign is reported: "-1" and a number past 64 bits both give 2^64 -
  // 1.
  const uint64_t value = strtoull_l(text, &stop, 10, cLocale());
  end = stop;
  return value;
}

namespace {

enum class IntegerPrefix { Read, NoDigits, OutOfRange };

IntegerPrefix readIntegerPrefix(const std::string& text, int64_t& value) {
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  value = strtoll_l(start, &end, 10, cLocale());
  if (end == start) {
    return IntegerPrefix::NoDigits;
  }
  return errno == ERANGE ? IntegerPrefix::OutOfRange : IntegerPrefix::Read;
}

}  // namespace

std::optional<int64_t> parseIntegerPrefix(const std::string& text) {
  int64_t value = 0;
  if (readIntegerPrefix(text, value) != IntegerPrefix::Read) {
    return std::nullopt;
  }
  return value;
}

namespace {

// `function` names the standard function whose failures the caller mimics.
int64_t readIntegerOrThrow(const std::string& text, const std::string& function, int64_t min,
                           int64_t max) {
  int64_t value = 0;
  switch (readIntegerPrefix(text, value)) {
    case IntegerPrefix::NoDigits:
      throw std::invalid_argument(function + ": no conversion");
    case IntegerPrefix::OutOfRange:
      throw std::out_of_range(function + ": out of range");
    case IntegerPrefix::Read:
      break;
  }
  // Decides only for the 32-bit reader: "3000000000" fits in 64 bits but exceeds 2147483647. With
  // the 64-bit bounds it cannot fail.
  if (value < min || value > max) {
    throw std::out_of_range(function + ": out of range");
  }
  return value;
}

}  // namespace

int64_t parseInt64Prefix(const std::string& text) {
  return readIntegerOrThrow(text, "stoll", INT64_MIN, INT64_MAX);
}

int32_t parseInt32Prefix(const std::string& text) {
  return static_cast<int32_t>(readIntegerOrThrow(text, "stoi", INT32_MIN, INT32_MAX));
}

uint64_t parseUnsignedPrefix(const std::string& text) {
  const char* end = nullptr;
  return parseUnsignedPrefix(text.c_str(), end);
}

}  // namespace kestrin::util
