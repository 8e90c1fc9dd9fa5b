/*
 * Covers the conversion between UTF-8 and wide strings and the code-point helpers built on wide
 * text: normalizing, lower-casing, cleaning, classifying, stripping and splitting. Decoding is all
 * or nothing, whereas encoding skips the values it cannot represent. The several notions of white
 * space and punctuation differ from helper to helper, and the tests fix where those differences
 * lie. The literals assume a wchar_t that holds any code point in one element.
 */
#include "text/Unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrin::text {
namespace {

using WideTokens = std::vector<std::wstring>;

TEST(ToUnicode, DecodesValidAndRejectsInvalidWhole) {
  struct Case {
    std::string utf8;
    std::wstring expected;
  };
  for (const auto& [utf8, expected] : std::vector<Case>{
           {"\xC3\xA9", L"\u00E9"},
           {"a\xE2\x82\xAC\xF0\x9F\x98\x80", L"a\u20AC\U0001F600"},
           {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
           {"", L""},
           {"\xE9", L""},
           {"\xC0\x80", L""},
           {"\xED\xA0\x80", L""},
           {"\xF4\x90\x80\x80", L""},
           {"\xE2\x82", L""},
           {"caf\xC3\xA9\x80", L""},
       }) {
    // A single bad sequence gives an empty string, not a partial one: "caf\xC3\xA9\x80" loses its
    // valid start too. The rejected rows cover a stray lead byte, an overlong form, a surrogate, a
    // value above U+10FFFF, a cut-off sequence and a stray continuation byte.
    EXPECT_EQ(toUnicode(utf8), expected);
  }
}

TEST(FromUnicode, SkipsCodePointsWithoutEncoding) {
  // 0x110000 is one past the last code point. It and -1 are left out while their neighbours are
  // kept.
  EXPECT_EQ(fromUnicode(std::wstring{L'H', wchar_t(0x110000), L'I', wchar_t(-1)}), "HI");
  EXPECT_EQ(fromUnicode(L"\u00E9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
  std::string text = "mixed \xE2\x80\x94 text \xF0\x9F\x98\x80";
  EXPECT_EQ(fromUnicode(toUnicode(text)), text);
}

TEST(NormalizeNFD, DecomposesUpToTheFirstZero) {
  EXPECT_EQ(normalizeNFD("\xC3\xA9"), "\x65\xCC\x81");
  EXPECT_EQ(normalizeNFD("\xC3\x85ngstr\xC3\xB6m"), "A\xCC\x8Angstro\xCC\x88m");
  EXPECT_EQ(normalizeNFD("\xE9"), "");
  // The explicit length of 5 carries the zero byte into the string; the second accented letter
  // after it is lost.
  EXPECT_EQ(normalizeNFD(std::string("\xC3\xA9\0\xC3\xA9", 5)), "\x65\xCC\x81");
  EXPECT_EQ(normalizeNFD("plain"), "plain");
}

TEST(Lower, SimpleMappingKeepsLength) {
  EXPECT_EQ(lower(L"\u00C0B"), L"\u00E0b");
  // The full Unicode mapping of U+0130 is i plus a combining dot. The simple mapping gives one
  // code point, so positions still line up with the input.
  EXPECT_EQ(lower(L"\u0130"), L"i");
  EXPECT_EQ(lower(L"\u03A3x1"), L"\u03C3x1");
  EXPECT_EQ(lower(L""), L"");
}

TEST(CleanText, DropsControlsAndMarksAndSpacesWhiteSpace) {
  // The zero, U+FFFD, the zero-width space and the combining accent are dropped; the tab and the
  // no-break space each become a space.
  EXPECT_EQ(cleanText(std::wstring(L"\0a\uFFFD\u200Bb\u0301\t\u00A0", 8)), L"ab  ");
  // These controls vanish without leaving a space, so the letters around them join.
  EXPECT_EQ(cleanText(L"a\vb\fc\u0085d"), L"abcd");
  EXPECT_EQ(cleanText(L"\t\n\r \u3000"), L"     ");
  // Nonspacing marks are dropped, but an enclosing mark and a spacing mark stay, as does the line
  // separator.
  EXPECT_EQ(cleanText(L"x\u2028y\u20DD\u0903"), L"x\u2028y\u20DD\u0903");
}

TEST(Classifiers, WhitespacePunctuationChinese) {
  for (wchar_t c : {L' ', L'\t', L'\n', L'\r', L'\u00A0', L'\u3000', L'\u2003'}) {
    EXPECT_TRUE(isWhitespace(c)) << int(c);
  }
  // Vertical tab and form feed are not white space here, although splitOnWhiteSpace below does
  // split on them.
  for (wchar_t c : {L'\v', L'\f', L'a', L'\u200B', L'\u2028'}) {
    EXPECT_FALSE(isWhitespace(c)) << int(c);
  }
  // $, ^, ` and ~ are symbols in Unicode but count as punctuation here; the euro sign in the next
  // list does not.
  for (wchar_t c : {L'$', L'^', L'`', L'~', L'!', L'\u00BF', L'\u00AB', L'\u2014', L'\u3002'}) {
    EXPECT_TRUE(isPunctuation(c)) << int(c);
  }
  for (wchar_t c : {L'\u20AC', L'a', L'0', L' ', L'\u00D7'}) {
    EXPECT_FALSE(isPunctuation(c)) << int(c);
  }
  for (wchar_t c :
       {wchar_t(0x3400), wchar_t(0x4DBF), wchar_t(0x4E2D), wchar_t(0x9FFF), wchar_t(0x20000),
        wchar_t(0x2A700), wchar_t(0x2CEAF), wchar_t(0xF900), wchar_t(0x2F800), wchar_t(0x2FA1F)}) {
    EXPECT_TRUE(isChineseCharacter(c)) << int(c);
  }
  // Several of these lie directly outside an accepted range, such as 0x4DC0 after 0x4DBF and
  // 0x2FA20 after 0x2FA1F.
  for (wchar_t c : {wchar_t(0x33FF), wchar_t(0x4DC0), wchar_t(0x3042), wchar_t(0xAC00),
                    wchar_t(0x2A6E0), wchar_t(0x2FA20)}) {
    EXPECT_FALSE(isChineseCharacter(c)) << int(c);
  }
}

TEST(WideStrip, BothEnds) {
  EXPECT_EQ(strip(L"xxhixx", L"x"), L"hi");
  EXPECT_EQ(strip(L"xxx", L"x"), L"");
  EXPECT_EQ(strip(L"", L"x"), L"");
  EXPECT_EQ(strip(L"\u00E9a\u00E9", L"\u00E9"), L"a");
  EXPECT_EQ(strip(L" \t hi \n", kWhitespaceCodePoints), L"hi");
}

TEST(WideSplit, OnDelimiterSetAndWhiteSpace) {
  // Each character of the second argument is a delimiter on its own; an empty set leaves the text
  // whole.
  EXPECT_EQ(split(L",a;;b,", L",;"), (WideTokens{L"a", L"b"}));
  EXPECT_EQ(split(L"a\u00A0b", L"\u00A0"), (WideTokens{L"a", L"b"}));
  EXPECT_EQ(split(L";;", L";"), WideTokens{});
  EXPECT_EQ(split(L"ab", L""), (WideTokens{L"ab"}));
  EXPECT_EQ(splitOnWhiteSpace(L"  a\tb\vc  "), (WideTokens{L"a", L"b", L"c"}));
  EXPECT_EQ(splitOnWhiteSpace(L"a\u00A0b"), (WideTokens{L"a\u00A0b"}));
  EXPECT_EQ(splitOnWhiteSpace(L""), WideTokens{});
  EXPECT_EQ(splitOnWhiteSpace(L" \f\r\n"), WideTokens{});
}

TEST(SplitOnPunctuation, PunctuationBecomesItsOwnToken) {
  EXPECT_EQ(splitOnPunctuation(L"don't"), (WideTokens{L"don", L"'", L"t"}));
  EXPECT_EQ(splitOnPunctuation(L"..."), (WideTokens{L".", L".", L"."}));
  EXPECT_EQ(splitOnPunctuation(L"a b"), (WideTokens{L"a b"}));
  // Spaces do not separate tokens here, so the one before the euro sign stays with the following
  // text.
  EXPECT_EQ(splitOnPunctuation(L"\u00ABhi\u00BB \u20AC5"),
            (WideTokens{L"\u00AB", L"hi", L"\u00BB", L" \u20AC5"}));
  EXPECT_EQ(splitOnPunctuation(L""), WideTokens{});
}

}  // namespace
}  // namespace kestrin::text
