/*
 * Turns text into hashed feature ids with counts through TextCompat and compares them with values
 * worked out in advance. A text is lower-cased if asked, split by the tokenizer and hashed by the
 * encoder; the hashes are reduced by encoding_dim, counted, and then mapped into hash_range.
 * Further tests cover the limits on the two moduli and check that the tree and the binary form
 * rebuild a transformation with the same output.
 */
#include "data/transformations/text/TextCompat.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/BinaryBytes.h"
#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ValueColumn.h"
#include "data/state/State.h"
#include "data/transformations/ExplanationMap.h"
#include "dataset/encoders/NGramEncoder.h"
#include "dataset/encoders/PairGramEncoder.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"

namespace kestrin::data {
namespace {

using testing::arrayRows;
using testing::expectError;
using Ids = std::vector<std::vector<uint32_t>>;
using Counts = std::vector<std::vector<float>>;

ColumnMap compatTexts(std::vector<std::string> rows) {
  return ColumnMap({{"text", ValueColumn<std::string>::make(std::move(rows))}});
}

TextCompat compat(dataset::TextEncoderPtr encoder, bool lowercase, uint64_t encoding_dim,
                  uint64_t hash_range) {
  return TextCompat("text", "ids", "counts", dataset::NaiveSplitTokenizer::make(),
                    std::move(encoder), lowercase, encoding_dim, hash_range);
}

// Word hashes are MurmurHash3 with seed 341; each counted hash x, ascending,
// lands on (x ^ ((x << 6) + (x >> 2) + 0x9e3779ba)) mod hash_range. Worked
// out apart from the library.
TEST(TextCompat, ReproducesTheBlockPipelinesFeatures) {
  struct Case {
    TextCompat transformation;
    std::vector<std::string> rows;
    Ids ids;
    Counts counts;
  };
  // Ids follow the ascending order of the hashes, not their own, which is why 786 comes before
  // 580. In the first case "the" occurs twice and has the count 2. In the second, a hash of 1
  // gives 1 ^ (64 + 0 + 0x9e3779ba) = 2654435835, which a hash_range of 2^32 leaves unchanged. In
  // the last, "a", "b" and "a b" occur twice and "b a" once, hence the counts 2, 1, 2, 2.
  const std::vector<Case> cases = {
      {compat(dataset::NGramEncoder::make(1), true, 100000, 1000),
       {"the cat saw the hat", "The CAT saw THE hat", "", "solo"},
       {{230, 488, 786, 580}, {230, 488, 786, 580}, {}, {556}},
       {{1, 1, 1, 2}, {1, 1, 1, 2}, {}, {1}}},
      {compat(dataset::PairGramEncoder::make(), false, 50, 1ULL << 32),
       {"the cat the"},
       {{2654435835u, 2654436406u, 2654436659u, 2654436973u}},
       {{3, 1, 1, 1}}},
      {compat(dataset::NGramEncoder::make(2), false, 1ULL << 31, 997),
       {"a b a b"},
       {{712, 304, 674, 803}},
       {{2, 1, 2, 2}}},
  };
  for (const auto& [transformation, rows, ids, counts] : cases) {
    auto out = transformation.applyStateless(compatTexts(rows));
    EXPECT_EQ(arrayRows<uint32_t>(out, "ids"), ids);
    EXPECT_EQ(arrayRows<float>(out, "counts"), counts);
    // Ids are remainders of hash_range, so that is the dimension of their column. Counts are not
    // indices and have none.
    EXPECT_EQ(out.getColumn("ids")->dim(),
              transformation.toArchive()->getAs<uint64_t>("hash_range"));
    EXPECT_FALSE(out.getColumn("counts")->dim().has_value());
  }

  // With no rows both columns must still exist, each of length zero.
  auto none = compat(dataset::NGramEncoder::make(1), false, 10, 10).applyStateless(compatTexts({}));
  EXPECT_EQ(none.getColumn("ids")->numRows(), 0u);
  EXPECT_EQ(none.getColumn("counts")->numRows(), 0u);
}

TEST(TextCompat, RefusesZeroModuliAndHasNoExplanations) {
  auto encoder = dataset::NGramEncoder::make(1);
  // A remainder by zero is undefined, so both moduli are checked on construction. encoding_dim
  // must stay below 2^32, while a hash_range of exactly 2^32 is accepted above, since its largest
  // remainder still fits in 32 bits.
  expectError<std::invalid_argument>([&] { compat(encoder, false, 0, 10); },
                                     "Invalid parameter: encoding_dim must be greater than 0.");
  expectError<std::invalid_argument>([&] { compat(encoder, false, 1ULL << 32, 10); },
                                     "Invalid parameter: encoding_dim must be less than 2^32.");
  expectError<std::invalid_argument>([&] { compat(encoder, false, 10, 0); },
                                     "Invalid parameter: hash_range must be greater than 0.");
  expectError<std::invalid_argument>([&] { compat(nullptr, false, 10, 10); },
                                     "Invalid parameter: encoder must not be null.");

  auto row = compatTexts({"a"});
  State state;
  ExplanationMap explanations(row);
  expectError<std::runtime_error>(
      [&] { compat(encoder, false, 10, 10).buildExplanationMap(row, state, explanations); },
      "RCA is not supported for this transformation.");
}

TEST(TextCompat, ArchiveTreeAndBinaryFormRebuildTheSameFeatures) {
  const auto input = compatTexts({"the cat saw the hat", "A b A"});
  TransformationPtr original =
      std::make_shared<TextCompat>(compat(dataset::PairGramEncoder::make(), true, 70000, 4096));
  auto tree = original->toArchive();
  EXPECT_EQ(tree->map().size(), 9u);
  EXPECT_EQ(tree->getAs<std::string>("type"), "text_compat");
  EXPECT_EQ(tree->get("tokenizer")->getAs<std::string>("type"), "naive_split");
  EXPECT_EQ(tree->get("encoder")->getAs<std::string>("type"), "pairgram");
  EXPECT_EQ(tree->getAs<uint64_t>("encoding_dim"), 70000u);

  const auto bytes = testing::binaryBytes(original);
  // The length 17 is passed because the literal holds zero bytes, at which a plain C string would
  // end.
  const std::string tail("\x01\x70\x11\x01\0\0\0\0\0\0\x10\0\0\0\0\0\0", 17);
  EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
  // The binary form names the concrete classes, which lets a pointer to the base class be read
  // back as the right type. Renaming either class would show up here.
  EXPECT_NE(bytes.find("kestrin::data::TextCompat"), std::string::npos);
  EXPECT_NE(bytes.find("kestrin::dataset::PairGramEncoder"), std::string::npos);

  const auto expected = original->applyStateless(input);
  for (const auto& rebuilt : {Transformation::fromArchive(*tree),
                              testing::pointerFromBinaryBytes<Transformation>(bytes)}) {
    ASSERT_NE(std::dynamic_pointer_cast<TextCompat>(rebuilt), nullptr);
    // Equal serialized trees show that the settings survived; the comparisons after it show that
    // the rebuilt tokenizer and encoder also behave the same.
    EXPECT_EQ(rebuilt->serialize(), original->serialize());
    const auto actual = rebuilt->applyStateless(input);
    EXPECT_EQ(arrayRows<uint32_t>(actual, "ids"), arrayRows<uint32_t>(expected, "ids"));
    EXPECT_EQ(arrayRows<float>(actual, "counts"), arrayRows<float>(expected, "counts"));
  }
}

}  // namespace
}  // namespace kestrin::data
