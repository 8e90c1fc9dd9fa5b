/*
 * Checks the three text tokenizers and the two ways of storing them, the archive tree and the
 * older binary form. Each tokenizer first splits text into strings and then hashes these into ids,
 * and getResponsibleWord goes back from an id to a token of a given text. The storage tests
 * compare a restored tokenizer with its source by dynamic type and by the ids it produces, then
 * pin the keys, names and bytes that stored data depends on.
 */
#include "dataset/tokenizers/TextTokenizer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "dataset/TokenHashing.h"
#include "dataset/tokenizers/CharKGramTokenizer.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"
#include "dataset/tokenizers/WordPunctTokenizer.h"

namespace kestrin::dataset {
namespace {

using Strings = std::vector<std::string>;

// Inputs on which the tokenizers could diverge after a round trip: no text, empty pieces between
// delimiters, characters of several bytes, runs of white space, repeated tokens, and a byte
// sequence that is not valid UTF-8.
const Strings kTexts = {"",
                        "hello world",
                        "a,,b,",
                        "Hello, world! It's 3\u00D74 caf\u00E9s.",
                        "  spaced   out\ttabs\n",
                        "repeat repeat repeat",
                        "\xE9invalid"};

std::shared_ptr<TextTokenizer> viaArchiveTree(const TextTokenizer& tokenizer) {
  // Goes through real bytes and not just the tree in memory, so the encoding of each value is
  // covered as well.
  std::stringstream bytes;
  ar::serialize(tokenizer.toArchive(), bytes);
  return TextTokenizer::fromArchive(*ar::deserialize(bytes));
}

// Takes a pointer to the base class, so the stored bytes have to name the concrete type for the
// reader to recreate it.
std::shared_ptr<TextTokenizer> viaLegacyBinary(const std::shared_ptr<TextTokenizer>& tokenizer) {
  return testing::pointerFromBinaryBytes<TextTokenizer>(testing::binaryBytes(tokenizer));
}

TEST(SimpleTokenizers, SplitTheText) {
  struct Case {
    std::shared_ptr<TextTokenizer> tokenizer;
    std::string text;
    Strings expected;
  };
  // Empty pieces are dropped, so "a,,b," gives two tokens. Invalid UTF-8 makes the word and
  // punctuation tokenizer return nothing, not even the "ok" before it. A text shorter than k is a
  // single token, and grams count characters, not bytes: the three-character text with accents
  // takes five bytes and yields two 2-grams.
  for (const auto& [tokenizer, text, expected] : std::vector<Case>{
           {NaiveSplitTokenizer::make(','), "a,,b,", {"a", "b"}},
           {NaiveSplitTokenizer::make(','), ",,,", {}},
           {NaiveSplitTokenizer::make(), " two  words ", {"two", "words"}},
           {NaiveSplitTokenizer::make(), "", {}},
           {WordPunctTokenizer::make(), "Hi, you!", {"Hi", ",", "you", "!"}},
           {WordPunctTokenizer::make(), "caf\u00E9\u20AC", {"caf\u00E9", "\u20AC"}},
           {WordPunctTokenizer::make(), "ok\xE9", {}},
           {CharKGramTokenizer::make(3), "abcd", {"abc", "bcd"}},
           {CharKGramTokenizer::make(3), "ab", {"ab"}},
           {CharKGramTokenizer::make(2), "\u00E9t\u00E9", {"\u00E9t", "t\u00E9"}},
           {CharKGramTokenizer::make(3), "", {}},
       }) {
    EXPECT_EQ(tokenizer->toStrings(text), expected) << text;
    EXPECT_EQ(tokenizer->tokenize(text), hashTokens(expected)) << text;
  }
}

TEST(SimpleTokenizers, ResponsibleWordIsTheTokenOfTheId) {
  for (const auto& tokenizer : std::vector<std::shared_ptr<TextTokenizer>>{
           NaiveSplitTokenizer::make(), WordPunctTokenizer::make(), CharKGramTokenizer::make(3)}) {
    std::string text = "the cat, the hat";
    Strings tokens = tokenizer->toStrings(text);
    std::vector<uint32_t> ids = tokenizer->tokenize(text);
    ASSERT_EQ(ids.size(), tokens.size());
    for (size_t i = 0; i < ids.size(); i++) {
      // "the" occurs twice with the same id, which does no harm because both positions hold the
      // same string.
      EXPECT_EQ(tokenizer->getResponsibleWord(text, ids[i]), tokens[i]);
    }
    // The id comes from a text that shares no token with the one above, so no word can be
    // responsible for it. The empty text has no tokens, so there every id fails.
    uint32_t foreign = tokenizer->tokenize("zebra")[0];
    testing::expectError<std::invalid_argument>(
        [&] { tokenizer->getResponsibleWord(text, foreign); }, "Error in RCA.");
    testing::expectError<std::invalid_argument>([&] { tokenizer->getResponsibleWord("", ids[0]); },
                                                "Error in RCA.");
  }
  // An id that belongs to the given text too is found there.
  auto naive = NaiveSplitTokenizer::make();
  EXPECT_EQ(naive->getResponsibleWord("x cat", naive->tokenize("cat")[0]), "cat");
}

TEST(SimpleTokenizers, ResponsibleWordOfACollisionIsTheLaterToken) {
  // "abejr" and "abhom" share their token hash.
  auto naive = NaiveSplitTokenizer::make();
  std::vector<uint32_t> ids = naive->tokenize("abejr x abhom");
  ASSERT_EQ(ids[0], ids[2]);
  // The id alone cannot tell the two words apart, so the last matching token wins, and swapping
  // the words swaps the answer.
  EXPECT_EQ(naive->getResponsibleWord("abejr x abhom", ids[0]), "abhom");
  EXPECT_EQ(naive->getResponsibleWord("abhom x abejr", ids[0]), "abejr");
}

TEST(SimpleTokenizers, ZeroKFailsWhenTextIsSplit) {
  // Construction accepts zero; the error comes from each of the three calls that split text.
  CharKGramTokenizer tokenizer(0);
  const std::string message = "Invalid parameter: k for Char-k grams must be greater than 0.";
  testing::expectError<std::invalid_argument>([&] { tokenizer.tokenize("abc"); }, message);
  testing::expectError<std::invalid_argument>([&] { tokenizer.toStrings("abc"); }, message);
  testing::expectError<std::invalid_argument>([&] { tokenizer.getResponsibleWord("abc", 1); },
                                              message);
}

TEST(TokenizerFactory, ArchiveTreesAndLegacyBinaryRoundTrip) {
  for (const auto& tokenizer : std::vector<std::shared_ptr<TextTokenizer>>{
           NaiveSplitTokenizer::make(','), NaiveSplitTokenizer::make(), WordPunctTokenizer::make(),
           CharKGramTokenizer::make(2), CharKGramTokenizer::make(4)}) {
    auto from_tree = viaArchiveTree(*tokenizer);
    auto from_binary = viaLegacyBinary(tokenizer);
    // Dereferencing gives typeid the dynamic type, so a reader that returned another tokenizer
    // with equal output would still fail.
    EXPECT_EQ(typeid(*from_tree), typeid(*tokenizer));
    EXPECT_EQ(typeid(*from_binary), typeid(*tokenizer));
    for (const std::string& text : kTexts) {
      EXPECT_EQ(from_tree->tokenize(text), tokenizer->tokenize(text)) << text;
      EXPECT_EQ(from_binary->tokenize(text), tokenizer->tokenize(text)) << text;
    }
  }
}

TEST(TokenizerFactory, ArchiveTreeKeys) {
  auto naive = NaiveSplitTokenizer(',').toArchive();
  // These strings are what fromArchive selects the class by, so renaming one would make stored
  // trees unreadable.
  EXPECT_EQ(naive->getAs<std::string>("type"), "naive_split");
  EXPECT_EQ(naive->getAs<char>("delimiter"), ',');
  EXPECT_EQ(WordPunctTokenizer().toArchive()->getAs<std::string>("type"), "word_punct");
  auto kgram = CharKGramTokenizer(3).toArchive();
  EXPECT_EQ(kgram->getAs<std::string>("type"), "char_k_gram");
  EXPECT_EQ(kgram->getAs<uint64_t>("k"), 3u);
}

TEST(TokenizerFactory, KKeepsItsLowBits) {
  auto map = ar::Map::make();
  map->set("type", ar::str("char_k_gram"));
  // 4294967299 is 2^32 + 3. The value is cut to 32 bits without an error, which leaves k = 3.
  map->set("k", ar::u64(4294967299ull));
  auto tokenizer = TextTokenizer::fromArchive(*map);
  EXPECT_EQ(dynamic_cast<const CharKGramTokenizer&>(*tokenizer).k(), 3u);
}

TEST(TokenizerFactory, UnknownTypesAreRefused) {
  // The match is exact: "Naive_split" differs from the valid name only in its first letter and is
  // refused. A missing key, checked below, raises out_of_range instead.
  for (const std::string type : {"Naive_split", "wordPiece", ""}) {
    auto map = ar::Map::make();
    map->set("type", ar::str(type));
    testing::expectError<std::invalid_argument>([&] { TextTokenizer::fromArchive(*map); },
                                                "Invalid tokenizer type '" + type + "'.");
  }
  auto untyped = ar::Map::make();
  EXPECT_THROW(TextTokenizer::fromArchive(*untyped), std::out_of_range);
}

TEST(TokenizerLegacyBinary, BodiesFollowTheRegisteredNames) {
  struct Case {
    std::shared_ptr<TextTokenizer> tokenizer;
    std::string name;
    std::string body;
  };
  // The k value has four different bytes, so the expected body shows both its width and that the
  // lowest byte comes first. The split tokenizer stores just its delimiter, and the word and
  // punctuation tokenizer stores nothing.
  for (const auto& [tokenizer, name, body] : std::vector<Case>{
           {NaiveSplitTokenizer::make(';'), "kestrin::dataset::NaiveSplitTokenizer", ";"},
           {WordPunctTokenizer::make(), "kestrin::dataset::WordPunctTokenizer", ""},
           {CharKGramTokenizer::make(0x01020304), "kestrin::dataset::CharKGramTokenizer",
            "\x04\x03\x02\x01"},
       }) {
    std::string bytes = testing::binaryBytes(tokenizer);
    // Polymorphic id, the name, the pointer id, then the body.
    std::string expected_end = name + std::string("\x01\x00\x00\x80", 4) + body;
    // Must stop the test here, because with fewer bytes than expected the unsigned subtraction
    // below would wrap around.
    ASSERT_GE(bytes.size(), expected_end.size()) << name;
    EXPECT_EQ(bytes.substr(bytes.size() - expected_end.size()), expected_end) << name;
  }
}

TEST(TokenizerLegacyBinary, TruncatedBytesFail) {
  // The body ends with the four bytes of k, so dropping two cuts that number in half while the
  // type name stays whole.
  std::string bytes =
      testing::binaryBytes(std::shared_ptr<TextTokenizer>(CharKGramTokenizer::make(3)));
  EXPECT_ANY_THROW(
      testing::pointerFromBinaryBytes<TextTokenizer>(bytes.substr(0, bytes.size() - 2)));
}

}  // namespace
}  // namespace kestrin::dataset
