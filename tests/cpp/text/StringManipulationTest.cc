/*
 * Exercises the byte-level string helpers and the sentence tokenizer. Splitting, joining,
 * stripping and replacing are checked with small literals, many of them chosen to show that bytes
 * above ASCII pass through unchanged. The tokenizer is checked three ways: by a table of
 * hand-written cases, against a standard regular expression on random texts, and on words of a
 * million bytes. The random test depends on the Unicode conversions to move between wide and UTF-8
 * text.
 */
#include "text/StringManipulation.h"

#include <gtest/gtest.h>

#include <locale>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "text/Unicode.h"
#include "utils/random/Random.h"

namespace kestrin::text {
namespace {

using Tokens = std::vector<std::string>;

TEST(Split, OnlyTheDelimiterSplits) {
  // Empty pieces between, before or after delimiters are dropped, but spaces stay part of their
  // piece.
  EXPECT_EQ(split("  a,,b ,", ','), (Tokens{"  a", "b "}));
  EXPECT_EQ(split("a", ','), (Tokens{"a"}));
  EXPECT_EQ(split(",,,", ','), Tokens{});
  EXPECT_EQ(split("", ','), Tokens{});
  // The delimiter is a single byte, so it can cut a UTF-8 sequence in two: here the lead byte is
  // consumed and its continuation byte remains.
  EXPECT_EQ(split("caf\xC3\xA9\xC3", '\xC3'), (Tokens{"caf", "\xA9"}));
}

TEST(Split, OnWhiteSpaceUsesTheSixAsciiCharacters) {
  EXPECT_EQ(splitOnWhiteSpace("\tone  two\r\n"), (Tokens{"one", "two"}));
  EXPECT_EQ(splitOnWhiteSpace("a\vb\fc"), (Tokens{"a", "b", "c"}));
  EXPECT_EQ(splitOnWhiteSpace(" \t\n\v\f\r"), Tokens{});
  EXPECT_EQ(splitOnWhiteSpace(""), Tokens{});
  // The literal is written in two parts because b is a hex digit and would otherwise be read as
  // part of the \xA0 escape. The no-break space does not split.
  EXPECT_EQ(splitOnWhiteSpace("no\xC2\xA0"
                              "break"),
            (Tokens{"no\xC2\xA0"
                    "break"}));
}

TEST(TokenizeSentence, WordsAndSingleCodePoints) {
  struct Case {
    std::string text;
    Tokens expected;
  };
  std::vector<Case> cases = {
      {"Don't stop!", {"Don", "'", "t", "stop", "!"}},
      {"na\u00EFve caf\u00E9", {"na\u00EFve", "caf\u00E9"}},
      {"\u0141\u00F3d\u017A", {"\u0141", "\u00F3d", "\u017A"}},
      {"\u00C0\u00D6\u00D8\u00F6\u00F8\u00FF", {"\u00C0\u00D6\u00D8\u00F6\u00F8\u00FF"}},
      {"3\u00D74 8\u00F72", {"3", "\u00D7", "4", "8", "\u00F7", "2"}},
      {"\u0928\u092E\u0938\u094D\u0924\u0947", {"\u0928\u092E\u0938\u094D\u0924\u0947"}},
      {"abc\u0928\u092E1", {"abc\u0928\u092E1"}},
      {"\u08FF\u0900\u097F\u0980", {"\u08FF", "\u0900\u097F", "\u0980"}},
      {"a\u0301b", {"a", "\u0301", "b"}},
      {"left\u00A0right", {"left", "\u00A0", "right"}},
      {"x\u3000y", {"x", "\u3000", "y"}},
      {"\u4E2D\u6587 \u5B57", {"\u4E2D", "\u6587", "\u5B57"}},
      {" \t\n\v\f\rab  cd\r\n", {"ab", "cd"}},
      {"abc123def 4.5", {"abc123def", "4", ".", "5"}},
      {"$100 + \u20AC5", {"$", "100", "+", "\u20AC", "5"}},
      {"hi\U0001F600!", {"hi", "\U0001F600", "!"}},
      {"\u00BFQu\u00E9?", {"\u00BF", "Qu\u00E9", "?"}},
      {std::string("a\0b", 3), {"a", std::string(1, '\0'), "b"}},
      {"", {}},
      {"   ", {}},
      {"ok\xE9", {}},
      {"\xC0\x80", {}},
      {"abc \xED\xA0\x80", {}},
      {"valid \xC3\xA9 then stray \x80", {}},
  };
  for (const auto& [text, expected] : cases) {
    // Letters, digits and Devanagari run together into one token, other non-space code points
    // stand alone, and ASCII white space vanishes. One invalid byte anywhere empties the whole
    // result, even when valid words come before it.
    EXPECT_EQ(tokenizeSentence(text), expected) << text;
  }
}

// The tokens must be those that ECMAScript iteration of the reference
// pattern yields, compiled under the classic locale so that \s is the six
// ASCII white-space characters. Short random texts over code points on both
// sides of every range boundary are checked against the standard engine.
TEST(TokenizeSentence, MatchesTheReferencePatternOnRandomTexts) {
  std::wregex pattern;
  // The locale has to be set before the pattern is assigned: it governs how the classes are
  // compiled, and imbuing an already compiled wregex discards its pattern.
  pattern.imbue(std::locale::classic());
  pattern.assign(
      L"[A-Za-z\u00C0-\u00D6\u00D8-\u00F6\u00F8-\u00FF0-9\\u0900-\\u097F]+|"
      L"[^A-Za-z\u00C0-\u00D6\u00D8-\u00F6\u00F8-\u00FF0-9\\s\\u0900-\\u097F]");
  // Indexing this string picks one code point at a time, which needs a wchar_t wide enough to hold
  // U+1F600 in a single element.
  const std::wstring alphabet =
      L"@AZ[`az{/09:\u00BF\u00C0\u00D6\u00D7\u00D8\u00F6\u00F7\u00F8\u00FF"
      L"\u0100\u0141\u08FF\u0900\u097F\u0980\u0301\u00A0\u3000\u4E2D\u200B"
      L"\U0001F600 \t\n\v\f\r\u0085'!-";
  // The fixed seed makes each run test the same 2000 texts, so a failure can be repeated.
  std::mt19937 generator(7);
  for (int trial = 0; trial < 2000; trial++) {
    std::wstring text;
    size_t length = random::uniformInt<size_t>(generator, 0, 12);
    for (size_t i = 0; i < length; i++) {
      text += alphabet[random::uniformInt<size_t>(generator, 0, alphabet.size() - 1)];
    }
    Tokens expected;
    for (std::wsregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
      expected.push_back(fromUnicode(it->str()));
    }
    ASSERT_EQ(tokenizeSentence(fromUnicode(text)), expected) << fromUnicode(text);
  }
}

TEST(TokenizeSentence, MillionLetterWordIsOneToken) {
  // An implementation that recursed once per character could run out of stack here. The accented
  // word below has half as many letters but the same million bytes.
  std::string word(1'000'000, 'a');
  EXPECT_EQ(tokenizeSentence(word), Tokens{word});

  std::string accented;
  for (int i = 0; i < 500'000; i++) {
    accented += "\u00E9";
  }
  EXPECT_EQ(tokenizeSentence(accented + "!"), (Tokens{accented, "!"}));
}

TEST(Join, DelimiterOnlyBetweenWords) {
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a"}, ", "), "a");
  // An empty word still counts as a word, so it gets a delimiter on both sides.
  EXPECT_EQ(join({"a", "", "b"}, "-"), "a--b");
  EXPECT_EQ(join({"a", "b"}, ""), "ab");
}

TEST(StripCharacters, BothEnds) {
  EXPECT_EQ(stripCharacters("xxhixx", "x"), "hi");
  // The second argument is a set of characters, not a prefix or suffix. Stripping stops at the
  // first character outside the set, so the inner x survives.
  EXPECT_EQ(stripCharacters("xyhxiyx", "xy"), "hxi");
  EXPECT_EQ(stripCharacters("xxx", "x"), "");
  EXPECT_EQ(stripCharacters("", "x"), "");
  EXPECT_EQ(stripCharacters("hi", ""), "hi");
  EXPECT_EQ(stripCharacters(" hi\n", kWhitespace), "hi");
}

TEST(Replace, PunctuationAndNewlines) {
  EXPECT_EQ(replacePunctuation("a-b, c!", ' '), "a b  c ");
  // The literal holds all 32 ASCII punctuation characters, each replaced one for one.
  EXPECT_EQ(replacePunctuation("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", '.'), std::string(32, '.'));
  EXPECT_EQ(replacePunctuation("caf\u00E9 \u00BF", '_'), "caf\u00E9 \u00BF");
  // \r and \n are replaced separately, so the pair \r\n becomes two spaces and the length is
  // unchanged.
  EXPECT_EQ(replaceNewlines("a\r\nb\nc\rd", ' '), "a  b c d");
  EXPECT_EQ(replaceNewlines("a\tb\vc", ' '), "a\tb\vc");
}

}  // namespace
}  // namespace kestrin::text
