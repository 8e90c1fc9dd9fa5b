/*
 * Converts between UTF-8 bytes and wide strings of one code point per element, and filters,
 * classifies and splits those wide strings. Text normally comes in through toUnicode, passes
 * through the helpers as code points and goes back out through fromUnicode, while normalizeNFD
 * works on the bytes directly. The Unicode general category given by utf8proc decides most
 * character questions, with ASCII cases handled beside it. No state is kept between calls.
 */
#include "text/Unicode.h"

#include <utf8proc.h>
#include <cstdlib>
#include <memory>

#include "text/StringScans.h"
#include "utils/Ascii.h"

namespace kestrin::text {

namespace {

utf8proc_category_t categoryOf(wchar_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

bool contains(const std::wstring& set, wchar_t c) { return set.find(c) != std::wstring::npos; }

}  // namespace

std::wstring toUnicode(const std::string& utf8) {
  std::wstring code_points;
  code_points.reserve(utf8.size());
  bool valid = detail::forEachCodePoint(utf8, [&](utf8proc_int32_t code_point, size_t, size_t) {
    code_points.push_back(static_cast<wchar_t>(code_point));
  });
  // One malformed sequence discards everything decoded before it, so the result alone does not
  // tell invalid input from empty input.
  return valid ? code_points : std::wstring();
}

std::string fromUnicode(const std::wstring& code_points) {
  std::string utf8;
  utf8.reserve(code_points.size());
  utf8proc_uint8_t buffer[4];
  for (wchar_t c : code_points) {
    utf8proc_ssize_t written = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buffer);
    // utf8proc_encode_char returns 0 for a value it cannot encode, and appending zero bytes skips
    // it.
    utf8.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(written));
  }
  return utf8;
}

std::string normalizeNFD(const std::string& utf8) {
  // utf8proc allocates the result with malloc, so the pointer must release it with free, not
  // delete.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> normalized(
      utf8proc_NFD(reinterpret_cast<const utf8proc_uint8_t*>(utf8.c_str())), &std::free);
  if (!normalized) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(normalized.get()));
}

std::wstring lower(const std::wstring& text) {
  std::wstring lowered(text.size(), L'\0');
  for (size_t i = 0; i < text.size(); i++) {
    lowered[i] = static_cast<wchar_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(text[i])));
  }
  return lowered;
}

std::wstring cleanText(const std::wstring& text) {
  std::wstring cleaned;
  cleaned.reserve(text.size());
  for (wchar_t c : text) {
    if (c == 0 || c == 0xFFFD) {
      continue;
    }
    utf8proc_category_t category = categoryOf(c);
    bool kept_control = c == L'\t' || c == L'\n' || c == L'\r';
    // Tab, line feed and carriage return are themselves category Cc, so without the exemption they
    // would vanish instead of becoming spaces below.
    if (!kept_control && (category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CF)) {
      continue;
    }
    // Only separate marks go: "e" followed by U+0301 becomes "e", while the single code point
    // U+00E9 keeps its accent unless the text was decomposed first.
    if (category == UTF8PROC_CATEGORY_MN) {
      continue;
    }
    cleaned.push_back(isWhitespace(c) ? L' ' : c);
  }
  return cleaned;
}

bool isWhitespace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' ||
         categoryOf(c) == UTF8PROC_CATEGORY_ZS;
}

bool isPunctuation(wchar_t c) {
  // The range test must come before the narrowing cast. ASCII needs its own test because Unicode
  // files signs such as '$' and '+' under symbols, not punctuation.
  if (c >= 0 && c < 0x80 && ascii::isPunct(static_cast<char>(c))) {
    return true;
  }
  switch (categoryOf(c)) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

bool isChineseCharacter(wchar_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

std::wstring strip(const std::wstring& text, const std::wstring& characters) {
  return detail::stripSet(text, characters);
}

std::vector<std::wstring> split(const std::wstring& text, const std::wstring& delimiters) {
  return detail::splitWhere(std::wstring_view(text),
                            [&](wchar_t c) { return contains(delimiters, c); });
}

std::vector<std::wstring> splitOnWhiteSpace(const std::wstring& text) {
  // This set has vertical tab and form feed, which isWhitespace rejects, and lacks the Zs
  // separators, which isWhitespace accepts.
  return split(text, kWhitespaceCodePoints);
}

std::vector<std::wstring> splitOnPunctuation(const std::wstring& text) {
  std::vector<std::wstring> tokens;
  std::wstring run;
  for (wchar_t c : text) {
    // "a,b!!" gives "a", ",", "b", "!" and "!".
    if (isPunctuation(c)) {
      if (!run.empty()) {
        tokens.push_back(std::move(run));
        run.clear();
      }
      tokens.emplace_back(1, c);
    } else {
      run.push_back(c);
    }
  }
  if (!run.empty()) {
    tokens.push_back(std::move(run));
  }
  return tokens;
}

}  // namespace kestrin::text
