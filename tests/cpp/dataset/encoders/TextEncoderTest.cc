/*
 * Checks the encoders that turn token ids into feature ids, and the two ways of storing them. An
 * encoder is rebuilt either from an archive tree, where a type string picks the class, or from
 * binary bytes, where a registered class name does. In both cases the result is compared with the
 * original by dynamic type and by what it encodes. Explaining a feature back to a token works for
 * unigrams alone.
 */
#include "dataset/encoders/TextEncoder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "dataset/encoders/NGramEncoder.h"
#include "dataset/encoders/PairGramEncoder.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"

namespace kestrin::dataset {
namespace {

using testing::expectError;
using Ids = std::vector<uint32_t>;

// combine(h, t) = h ^ (t + (h << 6) + (h >> 2) + 0x9e3779b9), worked out
// apart from the library for the small ids below.
TEST(TextEncoders, EncodeUnigramsWindowsAndPairs) {
  struct Case {
    TextEncoderPtr encoder;
    Ids tokens;
    Ids expected;
  };
  // Unigrams come first, then one hash per full window of n, with no sizes in between. For n = 2,
  // combine(1, 2) = 1 ^ (2 + 64 + 0 + 2654435769) = 2654435834. For n = 3 the fold is
  // combine(combine(1, 2), 3). With n = 0, or n = 4 over three tokens, no window is added. Pairs
  // include each token with itself: (1,1), (1,2), (2,2).
  for (const auto& [encoder, tokens, expected] : std::vector<Case>{
           {NGramEncoder::make(1), {1, 2, 3}, {1, 2, 3}},
           {NGramEncoder::make(0), {1, 2, 3}, {1, 2, 3}},
           {NGramEncoder::make(2), {1, 2, 3}, {1, 2, 3, 2654435834u, 2654435902u}},
           {NGramEncoder::make(3), {1, 2, 3}, {1, 2, 3, 3449073472u}},
           {NGramEncoder::make(4), {1, 2, 3}, {1, 2, 3}},
           {NGramEncoder::make(2), {}, {}},
           {PairGramEncoder::make(), {1, 2}, {2654435835u, 2654435834u, 2654435897u}},
           {PairGramEncoder::make(), {}, {}},
       }) {
    EXPECT_EQ(encoder->encode(tokens), expected);
  }
}

TEST(TextEncoders, OnlyTheUnigramEncoderExplains) {
  auto unigram = NGramEncoder::make(1);
  // The arguments are tokens, feature index and hash range. Both 10 and 25 are 0 modulo 5, and the
  // first match wins. Index 3 needs a token such as 3, since 3 % 5 = 3, and without one the call
  // throws.
  EXPECT_EQ(unigram->explain({10, 25}, 0, 5), 10u);
  EXPECT_EQ(unigram->explain({10, 25, 3}, 3, 5), 3u);
  expectError<std::invalid_argument>([&] { unigram->explain({10, 25}, 3, 5); }, "Error in RCA");
  // n = 0 encodes just as n = 1 does, yet it cannot explain.
  for (uint32_t n : {0u, 2u}) {
    expectError<std::invalid_argument>([&] { NGramEncoder(n).explain({10}, 0, 5); },
                                       "Explanations are not supported for this type of encoding.");
  }
  // The expected text ends in a space here, unlike the n-gram message above.
  expectError<std::invalid_argument>([] { PairGramEncoder().explain({10}, 0, 5); },
                                     "Explanations are not supported for this type of encoding. ");
}

TEST(TextEncoderFactory, RebuildsEveryEncoderFromItsTree) {
  for (const auto& encoder : std::vector<TextEncoderPtr>{
           NGramEncoder::make(1), NGramEncoder::make(3), PairGramEncoder::make()}) {
    auto rebuilt = TextEncoder::fromArchive(*encoder->toArchive());
    // Dereferencing matters: typeid of the object gives its dynamic class, while typeid of the
    // pointer would be the same for both encoders.
    EXPECT_EQ(typeid(*rebuilt), typeid(*encoder));
    EXPECT_EQ(rebuilt->encode({4, 5, 6, 7}), encoder->encode({4, 5, 6, 7}));
  }
  auto ngram = NGramEncoder(3).toArchive();
  // The size checks pin the exact set of keys, so an extra key in the tree fails here even if
  // loading would ignore it.
  EXPECT_EQ(ngram->map().size(), 2u);
  EXPECT_EQ(ngram->getAs<std::string>("type"), "ngram");
  EXPECT_EQ(ngram->getAs<uint64_t>("n"), 3u);
  EXPECT_EQ(PairGramEncoder().toArchive()->map().size(), 1u);
}

TEST(TextEncoderFactory, RefusesUnknownTypesAndMissingKeys) {
  // The type string must match exactly: case and a trailing space count.
  for (const std::string type : {"NGram", "Pairgram", "ngram ", ""}) {
    auto map = ar::Map::make();
    map->set("type", ar::str(type));
    expectError<std::invalid_argument>([&] { TextEncoder::fromArchive(*map); },
                                       "Invalid encoder type '" + type + "'.");
  }
  auto no_n = ar::Map::make();
  no_n->set("type", ar::str("ngram"));
  expectError<std::out_of_range>([&] { TextEncoder::fromArchive(*no_n); },
                                 "Map contains no value for key 'n'.");
}

TEST(TextEncoderLegacyBinary, RegisteredNamesAndBodies) {
  // This is 0x80000001 in little-endian order: id 1 with the top bit set to mark a first use. It
  // appears once before the class name and once before the object.
  const std::string first_use("\x01\x00\x00\x80", 4);
  struct Case {
    TextEncoderPtr encoder;
    std::string bytes;
  };
  // The length 0x1e is 30, the characters in the n-gram class name, and 0x21 is 33 for the
  // pair-gram one. The n-gram body is its n in four bytes, while the pair-gram encoder has no
  // body.
  for (const auto& [encoder, bytes] : std::vector<Case>{
           {NGramEncoder::make(1), first_use + std::string("\x1e\0\0\0\0\0\0\0", 8) +
                                       "kestrin::dataset::NGramEncoder" + first_use +
                                       std::string("\x01\0\0\0", 4)},
           {PairGramEncoder::make(), first_use + std::string("\x21\0\0\0\0\0\0\0", 8) +
                                         "kestrin::dataset::PairGramEncoder" + first_use},
       }) {
    EXPECT_EQ(testing::binaryBytes(encoder), bytes);
    auto loaded = testing::pointerFromBinaryBytes<TextEncoder>(bytes);
    EXPECT_EQ(typeid(*loaded), typeid(*encoder));
    EXPECT_EQ(loaded->encode({8, 9}), encoder->encode({8, 9}));
  }
  // Encoding two tokens cannot tell n = 7 from n = 1, so the stored n is read directly.
  EXPECT_EQ(std::dynamic_pointer_cast<NGramEncoder>(
                testing::pointerFromBinaryBytes<TextEncoder>(
                    testing::binaryBytes(TextEncoderPtr(NGramEncoder::make(7)))))
                ->n(),
            7u);

  // The mark of an object of exactly the declared, abstract class is refused,
  // and so is a tokenizer's registered name in an encoder slot.
  EXPECT_ANY_THROW(testing::pointerFromBinaryBytes<TextEncoder>(
      std::string("\0\0\0\x40\x01\0\0\x80\x01\0\0\0", 12)));
  const auto tokenizer_bytes =
      testing::binaryBytes(std::shared_ptr<TextTokenizer>(NaiveSplitTokenizer::make()));
  EXPECT_ANY_THROW(testing::pointerFromBinaryBytes<TextEncoder>(tokenizer_bytes));
}

}  // namespace
}  // namespace kestrin::dataset
