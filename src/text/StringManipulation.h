#pragma once

#include <string>
#include <string_view>
#include <vector>

// Byte-string helpers. Only tokenizeSentence interprets UTF-8; the others
// treat bytes 0x80 and above as ordinary bytes that are neither white space
// nor punctuation.
namespace kestrin::text {

// The maximal runs of bytes other than the delimiter.
std::vector<std::string> split(std::string_view text, char delimiter);

// The maximal runs of bytes other than the six ASCII white-space characters.
std::vector<std::string> splitOnWhiteSpace(const std::string& text);

// Words (maximal runs of ASCII letters and digits, Latin-1 letters and
// Devanagari) and every other single code point except ASCII white space,
// in text order. Invalid UTF-8 anywhere gives no tokens.
std::vector<std::string> tokenizeSentence(const std::string& text);

std::string join(const std::vector<std::string>& words, const std::string& delimiter);

// The text without its leading and trailing bytes that occur in characters.
std::string stripCharacters(const std::string& text, const std::string& characters);

// Overwrites every ASCII punctuation byte.
std::string replacePunctuation(std::string text, char replacement);

// Overwrites every carriage return and line feed, each on its own.
std::string replaceNewlines(std::string text, char replacement);

}  // namespace kestrin::text
