#include "text/StringManipulation.h"

#include <utf8proc.h>

#include "text/StringScans.h"
#include "utils/Ascii.h"

namespace kestrin::text {

namespace {

// The code points that tokenizeSentence keeps together in one word.
bool isSentenceWordCodePoint(utf8proc_int32_t c) {
  return (c < 0x80 && ascii::isAlnum(static_cast<char>(c))) ||
         (c >= 0xC0 && c <= 0xFF && c != 0xD7 && c != 0xF7) || (c >= 0x900 && c <= 0x97F);
}

bool isAsciiSpace(utf8proc_int32_t c) { return c < 0x80 && ascii::isSpace(static_cast<char>(c)); }

}  // namespace

std::vector<std::string> split(std::string_view text, char delimiter) {
  return detail::splitWhere(text, [delimiter](char c) { return c == delimiter; });
}

std::vector<std::string> splitOnWhiteSpace(const std::string& text) {
  return detail::splitWhere(std::string_view(text), ascii::isSpace);
}

// A single forward scan rather than a regular expression: the standard
// library's wide regex recurses once per character (so a long word exhausts
// the stack) and its white-space class follows the global locale. Valid UTF-8
// is the canonical encoding of its code points, so tokens are cut straight
// out of the input bytes.
std::vector<std::string> tokenizeSentence(const std::string& text) {
  std::vector<std::string> tokens;
  size_t word_start = std::string::npos;
  bool valid = detail::forEachCodePoint(
      text, [&](utf8proc_int32_t code_point, size_t position, size_t length) {
        if (isSentenceWordCodePoint(code_point)) {
          if (word_start == std::string::npos) {
            word_start = position;
          }
          return;
        }
        if (word_start != std::string::npos) {
          tokens.emplace_back(text, word_start, position - word_start);
          word_start = std::string::npos;
        }
        if (!isAsciiSpace(code_point)) {
          tokens.emplace_back(text, position, length);
        }
      });
  if (!valid) {
    return {};
  }
  if (word_start != std::string::npos) {
    tokens.emplace_back(text, word_start);
  }
  return tokens;
}

std::string join(const std::vector<std::string>& words, const std::string& delimiter) {
  std::string joined;
  for (size_t i = 0; i < words.size(); i++) {
    if (i > 0) {
      joined += delimiter;
    }
    joined += words[i];
  }
  return joined;
}

std::string stripCharacters(const std::string& text, const std::string& characters) {
  return detail::stripSet(text, characters);
}

std::string replacePunctuation(std::string text, char replacement) {
  for (char& c : text) {
    if (ascii::isPunct(c)) {
      c = replacement;
    }
  }
  return text;
}

std::string replaceNewlines(std::string text, char replacement) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') {
      c = replacement;
    }
  }
  return text;
}

}  // namespace kestrin::text
