#pragma once

#include <string>
#include <vector>

// Code-point strings are std::wstring with one code point per element.
static_assert(sizeof(wchar_t) == 4, "code points are stored in 32-bit wchar_t");

namespace kestrin::text {

// Space, tab, line feed, carriage return, vertical tab and form feed.
inline const std::string kWhitespace = " \t\n\r\v\f";
inline const std::wstring kWhitespaceCodePoints = L" \t\n\r\v\f";

// The decoded code points; empty when any sequence is malformed, truncated,
// overlong, a surrogate or above U+10FFFF.
std::wstring toUnicode(const std::string& utf8);

// Code points that have no UTF-8 form (negative or above U+10FFFF) are skipped.
std::string fromUnicode(const std::wstring& code_points);

// Canonical decomposition of the text up to its first zero byte; empty when
// the text is not valid UTF-8.
std::string normalizeNFD(const std::string& utf8);

// Simple (one-to-one) lower-case mapping; the length never changes.
std::wstring lower(const std::wstring& text);

// Drops U+0000, U+FFFD, control and format characters (keeping tab, line
// feed and carriage return) and non-spacing marks; every white-space code
// point becomes one space.
std::wstring cleanText(const std::wstring& text);

// Tab, line feed, carriage return, space and the space separators (Zs).
bool isWhitespace(wchar_t c);

// All ASCII punctuation, and the Unicode punctuation categories.
bool isPunctuation(wchar_t c);

// The CJK unified and compatibility ideograph blocks.
bool isChineseCharacter(wchar_t c);

// The text without its leading and trailing members of the character set.
std::wstring strip(const std::wstring& text, const std::wstring& characters);

// The maximal runs of code points that are not in the delimiter set.
std::vector<std::wstring> split(const std::wstring& text, const std::wstring& delimiters);

// Splits on the six ASCII white-space characters.
std::vector<std::wstring> splitOnWhiteSpace(const std::wstring& text);

// Every punctuation code point becomes a token of its own between the runs
// around it; nothing is dropped and white space does not separate.
std::vector<std::wstring> splitOnPunctuation(const std::wstring& text);

}  // namespace kestrin::text
