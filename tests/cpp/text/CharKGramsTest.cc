/*
 * Pins how text is cut into overlapping runs of k code points, first for a plain string and then
 * for a list of words with optional leading prefixes. Table rows feed the two gram functions and
 * compare whole result vectors, so order and duplicates count as well as content. Refused
 * arguments go through one shared helper that checks both the exception type and its exact
 * message.
 */
#include "text/CharKGrams.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrin::text {
namespace {

using Grams = std::vector<std::string>;

// FAIL() returns from the enclosing function, which must therefore return void. An exception of
// another type is not caught here and fails the calling test.
void expectInvalidArgument(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    FAIL() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(error.what(), message);
  }
}

TEST(CharKGrams, WindowsOfCodePoints) {
  struct Case {
    std::string text;
    uint32_t k;
    Grams expected;
  };
  for (const auto& [text, k, expected] : std::vector<Case>{
           {"hello", 3, {"hel", "ell", "llo"}},
           {"hi", 3, {"hi"}},
           {"", 3, {}},
           {"h\u00E9llo", 2, {"h\u00E9", "\u00E9l", "ll", "lo"}},
           {"a\u20ACb", 1, {"a", "\u20AC", "b"}},
           {"a\u20ACb", 3, {"a\u20ACb"}},
           {"a b", 2, {"a ", " b"}},
           {"ok\xE9", 2, {}},
       }) {
    // A text of n code points gives n - k + 1 grams: five code points with k = 2 give four. A
    // non-empty text shorter than k comes back whole, as "hi" does for k = 3, while invalid UTF-8
    // gives no grams at all.
    EXPECT_EQ(charKGrams(text, k), expected) << text << " k=" << k;
  }
}

TEST(CharKGrams, ZeroKIsRefused) {
  expectInvalidArgument([] { charKGrams("h\u00E9llo", 0); },
                        "Invalid parameter: k for Char-k grams must be greater than 0.");
  // The empty text would give no grams for a valid k, so this shows that k is checked even when
  // there is nothing to cut.
  expectInvalidArgument([] { charKGrams("", 0); },
                        "Invalid parameter: k for Char-k grams must be greater than 0.");
}

TEST(WordLevelCharKGrams, SoftStartPrefixesThenGrams) {
  struct Case {
    Grams words;
    uint32_t k;
    size_t min_word_length;
    bool soft_start;
    Grams expected;
  };
  for (const auto& [words, k, min_word_length, soft_start, expected] : std::vector<Case>{
           {{"a", "hello"}, 3, 2, true, {"he", "hel", "ell", "llo"}},
           {{"a", "hello"}, 3, 2, false, {"hel", "ell", "llo"}},
           {{"hi"}, 3, 1, true, {"h", "hi", "hi"}},
           {{"hello"}, 3, 3, true, {"hel", "ell", "llo"}},
           {{"ab", "ab"}, 2, 1, true, {"a", "ab", "a", "ab"}},
           // Prefixes count bytes, grams count code points.
           {{"\u00E9t\u00E9"}, 4, 1, true, {"\xC3", "\xC3\xA9", "\xC3\xA9t", "\u00E9t\u00E9"}},
           {{}, 3, 1, true, {}},
       }) {
    // With soft_start, a word first yields its prefixes of min_word_length up to k - 1 bytes, then
    // its grams. For "hello", k = 3 and a minimum of 2 that is "he" before "hel". A minimum equal
    // to k leaves no prefixes, words below the minimum are dropped, and repeats stay: "hi" appears
    // once as a prefix and once as a gram.
    EXPECT_EQ(wordLevelCharKGrams(words, k, min_word_length, soft_start), expected);
  }
}

TEST(WordLevelCharKGrams, ZeroArgumentsAreRefused) {
  expectInvalidArgument([] { wordLevelCharKGrams({}, 3, 0, true); },
                        "Invalid parameter: min_word_length must be greater than 0.");
  expectInvalidArgument([] { wordLevelCharKGrams({"hello"}, 0, 2, false); },
                        "Invalid parameter: k for Char-k grams must be greater than 0.");
  // k is only checked once a word qualifies.
  EXPECT_EQ(wordLevelCharKGrams({"a"}, 0, 2, true), Grams{});
}

}  // namespace
}  // namespace kestrin::text
