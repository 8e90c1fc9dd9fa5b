/*
 * Splits text into words in a single pass: one inner loop skips separator bytes, the next consumes
 * a run, and each run is copied out as its own string.
 */
#include "text/spelling/WordExtraction.h"

#include "utils/Ascii.h"

namespace kestrin {

namespace {

bool isWordByte(char c) {
  // Without the unsigned cast, a signed char holding 0xE2 would be negative and never match its
  // case.
  switch (static_cast<unsigned char>(c)) {
    case '\'':
    case '_':
    case '-':
    case '[':
    case ']':
    case 0xE2:
    case 0x80:
    case 0x99:
      return true;
    default:
      return ascii::isAlnum(c);
  }
}

}  // namespace

std::vector<std::string> extractWords(std::string_view text) {
  std::vector<std::string> words;
  size_t position = 0;
  while (position < text.size()) {
    while (position < text.size() && !isWordByte(text[position])) {
      position++;
    }
    const size_t start = position;
    while (position < text.size() && isWordByte(text[position])) {
      position++;
    }
    if (position > start) {
      words.emplace_back(text.substr(start, position - start));
    }
  }
  return words;
}

}  // namespace kestrin
