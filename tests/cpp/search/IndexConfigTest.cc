/*
 * Checks that a configuration survives the trip through its archive map, that the keys listed here
 * must all be present on reading, and that a copied configuration shares its tokenizer object with
 * the original, down to the indexes built from the two.
 */
#include "search/IndexConfig.h"

#include <gtest/gtest.h>

#include <bit>
#include <stdexcept>

#include "archive/ArchiveTree.h"
#include "common/ExpectError.h"
#include "search/InvertedIndex.h"
#include "search/tokenizers/WordKGrams.h"

namespace kestrin::search {
namespace {

TEST(IndexConfig, ArchiveRoundTrip) {
  IndexConfig config;
  config.max_docs_to_score = 17;
  config.k1 = 1.7F;
  config.b = 0.3F;
  config.shard_size = 5;
  config.tokenizer = WordKGrams::make(3, false, true, false, true);

  IndexConfig rebuilt = IndexConfig::fromArchive(*config.toArchive());
  EXPECT_EQ(rebuilt.max_docs_to_score, 17U);
  // The fraction is not set above, so 0.2 is the default coming through the archive. Floats are
  // compared by their bits, which lets no rounding pass.
  EXPECT_EQ(std::bit_cast<uint32_t>(rebuilt.max_token_occurrence_frac),
            std::bit_cast<uint32_t>(0.2F));
  EXPECT_EQ(std::bit_cast<uint32_t>(rebuilt.k1), std::bit_cast<uint32_t>(1.7F));
  EXPECT_EQ(std::bit_cast<uint32_t>(rebuilt.b), std::bit_cast<uint32_t>(0.3F));
  EXPECT_EQ(rebuilt.shard_size, 5U);
  EXPECT_EQ(rebuilt.tokenizer->tokenize("Hello there"), config.tokenizer->tokenize("Hello there"));
}

TEST(IndexConfig, EveryKeyIsRequired) {
  auto full = IndexConfig().toArchive();
  for (const std::string missing :
       {"max_docs_to_score", "max_token_occurrence_frac", "k1", "b", "shard_size", "tokenizer"}) {
    auto partial = ar::Map::make();
    for (const auto& [key, node] : full->map()) {
      if (key != missing) {
        partial->set(key, node);
      }
    }
    testing::expectError<std::out_of_range>([&] { IndexConfig::fromArchive(*partial); },
                                            "Map contains no value for key '" + missing + "'.");
  }
}

TEST(IndexConfig, CopiesShareTheTokenizer) {
  IndexConfig config;
  IndexConfig copy = config;
  InvertedIndex first(config);
  InvertedIndex second(copy);
  EXPECT_EQ(first.tokenizer().get(), second.tokenizer().get());
  // A separately built configuration has a tokenizer of its own; sharing comes from copying alone.
  EXPECT_NE(IndexConfig().tokenizer.get(), config.tokenizer.get());
}

}  // namespace
}  // namespace kestrin::search
