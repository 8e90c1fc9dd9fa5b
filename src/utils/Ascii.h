#pragma once

#include <string>
#include <string_view>

// Byte classification in the "C" locale. The <cctype> functions follow
// LC_CTYPE, which CPython sets from the environment, and are undefined for
// negative chars; these never look past ASCII.
namespace kestrin::ascii {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isAlpha(char c) { return isUpper(c) || isLower(c); }
constexpr bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

// Space, tab, line feed, vertical tab, form feed and carriage return.
constexpr bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The 32 printable ASCII characters that are neither letters, digits nor space.
constexpr bool isPunct(char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

constexpr char toLower(char c) { return isUpper(c) ? char(c - 'A' + 'a') : c; }
constexpr char toUpper(char c) { return isLower(c) ? char(c - 'a' + 'A') : c; }

inline std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = toLower(c);
  }
  return out;
}

inline std::string toUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = toUpper(c);
  }
  return out;
}

}  // namespace kestrin::ascii
