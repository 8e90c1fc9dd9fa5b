/*
 * Pins down the exact tokens of DefaultTokenizer and WordKGrams, and the archive form from which
 * Tokenizer::fromArchive rebuilds them. Whole vectors are compared, so token order and repeats
 * count. The archive tests use a tokenizer's own toArchive() or a map built by hand, and check
 * either the exception or the tokens that result.
 */
#include "search/tokenizers/Tokenizer.h"

#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ExpectError.h"
#include "search/tokenizers/DefaultTokenizer.h"
#include "search/tokenizers/WordKGrams.h"

namespace kestrin::search {
namespace {

using Tokens = std::vector<std::string>;

TEST(DefaultTokenizer, Tokens) {
  struct Case {
    bool stem;
    bool lowercase;
    std::string input;
    Tokens expected;
  };
  // Joined forms follow all the plain tokens: "AT&T rocks" gives at, t, rocks and then att.
  // Lowercasing leaves non-ASCII letters alone, so the accented capital in the "Caf" case keeps
  // its bytes.
  for (const auto& [stem, lowercase, input, expected] : std::vector<Case>{
           {false, true, "AT&T rocks", {"at", "t", "rocks", "att"}},
           {false, false, "e-mail", {"e", "mail", "email"}},
           {false, false, "U.S.A.", {"U", "S", "A", "US"}},
           {false, false, "state-of-the-art", {"state", "of", "the", "art"}},
           {false, false, "B+ tree", {"B", "tree"}},
           {false, false, "x.y2", {"x", "y2"}},
           {false, false, "snake_case", {"snake", "case"}},
           {false, true, "Caf\xC3\x89 na\xC3\xAFve", {"caf\xC3\x89", "na\xC3\xAFve"}},
           {true, true, "Running e-mail", {"run", "e", "mail", "email"}},
           {true, false, "Running", {"Run"}},
           {false, true, "", {}},
           {false, true, " ,;-\t\n", {}},
       }) {
    EXPECT_EQ(DefaultTokenizer(stem, lowercase).tokenize(input), expected)
        << input << " stem=" << stem << " lowercase=" << lowercase;
  }
}

TEST(WordKGrams, Tokens) {
  struct Case {
    WordKGrams tokenizer;
    std::string input;
    Tokens expected;
  };
  // The values are k, grams for word starts shorter than k, whole words, stemming and lowercasing.
  // Repeats are kept: "ab" with k = 4 yields "ab" three times. k counts characters, not bytes, so
  // with k = 2 a gram holding an accented letter is three bytes long.
  for (const auto& [tokenizer, input, expected] : std::vector<Case>{
           {{4, true, true, false, true},
            "Hello, World",
            {"hello", "world", "h", "he", "hel", "hell", "ello", "w", "wo", "wor", "worl", "orld"}},
           {{4, true, true, false, true}, "ab", {"ab", "a", "ab", "ab"}},
           {{4, false, false, false, false}, "hello", {"hell", "ello"}},
           {{2, false, false, false, false}, "h\xC3\xA9y", {"h\xC3\xA9", "\xC3\xA9y"}},
           {{3, false, true, true, true}, "Jumping", {"jump", "jum", "ump"}},
           {{0, true, true, true, true}, "", {}},
       }) {
    EXPECT_EQ(tokenizer.tokenize(input), expected) << input;
  }
  // The table above builds a tokenizer with k = 0 and gets no tokens from empty text, so the error
  // comes from tokenize() when there is a word to split, not from the constructor.
  testing::expectError<std::invalid_argument>(
      [] { WordKGrams(0, true, true, true, true).tokenize("x"); },
      "Invalid parameter: k for Char-k grams must be greater than 0.");
}

TEST(Tokenizer, RebuiltFromItsArchiveTokenizesAlike) {
  const std::vector<TokenizerPtr> tokenizers = {
      DefaultTokenizer::make(true, true),
      DefaultTokenizer::make(false, true),
      DefaultTokenizer::make(true, false),
      WordKGrams::make(4, true, true, true, true),
      WordKGrams::make(3, false, false, false, true),
      WordKGrams::make(2, true, false, true, false),
  };
  const Tokens inputs = {"AT&T e-mails Running", "Hello, World", "U.S.A. snake_case",
                         "Na\xC3\xAFve jumping"};
  for (const auto& tokenizer : tokenizers) {
    auto rebuilt = Tokenizer::fromArchive(*tokenizer->toArchive());
    // Applied to the dereferenced pointers, typeid compares the concrete classes behind the
    // Tokenizer base.
    EXPECT_EQ(typeid(*rebuilt), typeid(*tokenizer));
    for (const auto& input : inputs) {
      EXPECT_EQ(rebuilt->tokenize(input), tokenizer->tokenize(input)) << input;
    }
  }
}

TEST(Tokenizer, ArchiveErrors) {
  auto unknown = ar::Map::make();
  unknown->set("type", ar::str("foo"));
  testing::expectError<std::invalid_argument>([&] { Tokenizer::fromArchive(*unknown); },
                                              "Invalid tokenizer type 'foo'.");

  auto no_lowercase = ar::Map::make();
  no_lowercase->set("type", ar::str("default"));
  no_lowercase->set("stem", ar::boolean(true));
  testing::expectError<std::out_of_range>([&] { Tokenizer::fromArchive(*no_lowercase); },
                                          "Map contains no value for key 'lowercase'.");

  auto wide_k = WordKGrams::make(3, false, false, false, false)->toArchive();
  auto k_as_float = ar::Map::make();
  for (const auto& [key, node] : wide_k->map()) {
    // The number is the same but the node type is not: a k stored as a float must be rejected, not
    // converted.
    k_as_float->set(key, key == "k" ? ar::f32(3) : node);
  }
  EXPECT_THROW(Tokenizer::fromArchive(*k_as_float), std::runtime_error);
}

TEST(Tokenizer, WordKGramsKeepsTheLowBitsOfAWideK) {
  auto saved = WordKGrams::make(3, false, false, false, false)->toArchive();
  auto archive = ar::Map::make();
  for (const auto& [key, node] : saved->map()) {
    // The stored k is 4294967298, whose low 32 bits are 2, so "abc" splits into pairs. The cast to
    // uint64_t matters, because shifting a 32-bit int by 32 is undefined.
    archive->set(key, key == "k" ? ar::u64((uint64_t(1) << 32) + 2) : node);
  }
  EXPECT_EQ(Tokenizer::fromArchive(*archive)->tokenize("abc"), (Tokens{"ab", "bc"}));
}

}  // namespace
}  // namespace kestrin::search
