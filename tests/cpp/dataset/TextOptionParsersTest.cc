/*
 * Tests how option strings select a tokenizer or a contextual encoder. Results are cast to the
 * expected class, then checked by their parameter or their output. Strings outside the accepted
 * forms must throw with a message that repeats the option.
 */
#include "dataset/TextOptionParsers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "dataset/encoders/NGramEncoder.h"
#include "dataset/encoders/PairGramEncoder.h"
#include "dataset/tokenizers/CharKGramTokenizer.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"
#include "dataset/tokenizers/WordPunctTokenizer.h"

namespace kestrin::automl {

TEST(TextOptionParsersTest, TokenizerOptions) {
  auto char12 =
      std::dynamic_pointer_cast<dataset::CharKGramTokenizer>(getTextTokenizerFromString("char-12"));
  // A failed cast gives null, so the test has to stop here before `k()` is called on it.
  ASSERT_TRUE(char12);
  EXPECT_EQ(char12->k(), 12U);
  EXPECT_TRUE(std::dynamic_pointer_cast<dataset::WordPunctTokenizer>(
      getTextTokenizerFromString("words-punct")));
  EXPECT_TRUE(
      std::dynamic_pointer_cast<dataset::NaiveSplitTokenizer>(getTextTokenizerFromString("words")));
  EXPECT_EQ(dataset::NaiveSplitTokenizer::make(' ')->tokenize("a b"),
            getTextTokenizerFromString("words")->tokenize("a b"));
  // Two calls with the same option must return separate objects, not one shared instance.
  EXPECT_NE(getTextTokenizerFromString("words"), getTextTokenizerFromString("words"));
}

TEST(TextOptionParsersTest, RefusesOtherTokenizerOptions) {
  // Matching is exact: a leading zero, a missing number, a capital letter or a trailing space is
  // refused. 4294967296 is 2^32, one more than 32 bits can hold, so it must be refused and not
  // wrap to 0.
  for (std::string option :
       {"char-0", "char-05", "char-", "Words", "words ", "char-4294967296", "char-99999999999"}) {
    testing::expectError<std::invalid_argument>(
        [&] { getTextTokenizerFromString(option); },
        "Created text column with invalid tokenizer '" + option +
            "', please choose one of 'words', 'words-punct', or 'char-k' (k is a number, e.g. "
            "'char-5').");
  }
}

TEST(TextOptionParsersTest, EncoderOptions) {
  auto ngram = [](const std::string& option) {
    auto encoder =
        std::dynamic_pointer_cast<dataset::NGramEncoder>(getTextEncoderFromString(option));
    // Another encoder class gives 0, which none of the checks below expects, so a wrong type fails
    // the comparison without a null access.
    return encoder ? encoder->n() : 0U;
  };
  EXPECT_EQ(ngram("ngram-3"), 3U);
  EXPECT_EQ(ngram("ngram-1"), 1U);
  // "none" means single tokens, the same as "ngram-1", and "local" behaves as n = 2.
  EXPECT_EQ(ngram("none"), 1U);
  EXPECT_EQ(ngram("local"), 2U);
  EXPECT_TRUE(
      std::dynamic_pointer_cast<dataset::PairGramEncoder>(getTextEncoderFromString("global")));
  EXPECT_NE(getTextEncoderFromString("local"), getTextEncoderFromString("local"));
}

TEST(TextOptionParsersTest, RefusesOtherEncoderOptions) {
  // Exactly "ngram-0" has a message of its own, while "ngram-00" in the loop below gets the
  // general one.
  testing::expectError<std::invalid_argument>(
      [] { getTextEncoderFromString("ngram-0"); },
      "Specified 'ngram-N' option with N = 0. Please use N > 0.");
  for (std::string option : {"ngram-00", "ngram-", "NONE", "Local", "ngram-4294967296"}) {
    testing::expectError<std::invalid_argument>(
        [&] { getTextEncoderFromString(option); },
        "Created text column with invalid contextual_encoding '" + option +
            "', please choose one of 'none', 'local', 'ngram-N', or 'global'.");
  }
}

}  // namespace kestrin::automl
