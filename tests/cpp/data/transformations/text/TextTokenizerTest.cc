/*
 * Turns text into feature ids with TextTokenizer, by way of a tokenizer, an encoder and a final
 * reduction to dim. Whether a values column is named decides the shape of the result: with one,
 * equal features are merged and counted; without one, they are listed as they come. Some tests
 * pick the ids directly through a small tokenizer of their own, others use real words to check
 * lower-casing and explanations. The last two fix the archive tree and the exact binary form.
 */
#include "data/transformations/text/TextTokenizer.h"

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
#include "text/StringManipulation.h"

namespace kestrin::data {
namespace {

using testing::arrayRows;
using testing::expectError;
using Ids = std::vector<std::vector<uint32_t>>;
using Counts = std::vector<std::vector<float>>;

// Reads a text of space-separated numbers as those token ids, so that a test
// chooses the features directly.
class IdTokenizer final : public dataset::TextTokenizer {
 public:
  // std::stoul throws on a word that is not a number, so texts given to this tokenizer must hold
  // numbers. An empty text gives no ids.
  std::vector<uint32_t> tokenize(const std::string& text) const final {
    std::vector<uint32_t> ids;
    for (const auto& word : toStrings(text)) {
      ids.push_back(static_cast<uint32_t>(std::stoul(word)));
    }
    return ids;
  }
  std::string getResponsibleWord(const std::string&, uint32_t token) const final {
    return std::to_string(token);
  }
  // Transformations built on this tokenizer can be applied but not saved, so the archive tests use
  // NaiveSplitTokenizer instead.
  ar::ArchivePtr toArchive() const final { throw std::logic_error("not archived"); }
  std::vector<std::string> toStrings(const std::string& text) const final {
    return text::split(text, ' ');
  }
};

ColumnMap tokenizerTexts(std::vector<std::string> rows) {
  return ColumnMap({{"text", ValueColumn<std::string>::make(std::move(rows))}});
}

// With an n of 1 the encoder passes token ids through unchanged, so a feature is simply the number
// in the text modulo dim.
TextTokenizer idFeatures(std::optional<std::string> values, uint64_t dim) {
  return TextTokenizer("text", "ids", std::move(values), std::make_shared<IdTokenizer>(),
                       dataset::NGramEncoder::make(1), false, dim);
}

TEST(TextTokenizer, CountsEqualFeaturesOnlyWithAValuesColumn) {
  const auto input = tokenizerTexts({"9 4 9", "", "109 4 9 7", "5"});

  // With a dim of 100, 109 falls on 9 and merges with the plain 9 later in its row, giving that id
  // a count of 2. Merged ids come out in ascending order, not in the order of the text.
  auto counted = idFeatures("counts", 100).applyStateless(input);
  EXPECT_EQ(arrayRows<uint32_t>(counted, "ids"), (Ids{{4, 9}, {}, {4, 7, 9}, {5}}));
  EXPECT_EQ(arrayRows<float>(counted, "counts"),
            (Counts{{1.0F, 2.0F}, {}, {1.0F, 1.0F, 2.0F}, {1.0F}}));
  EXPECT_EQ(counted.getColumn("ids")->dim(), 100u);
  EXPECT_FALSE(counted.getColumn("counts")->dim().has_value());

  // Without a values column nothing is merged or sorted: the third row stays 9, 4, 9, 7, and the
  // repeated 9 takes the place of a count.
  auto listed = idFeatures(std::nullopt, 100).applyStateless(input);
  EXPECT_EQ(arrayRows<uint32_t>(listed, "ids"), (Ids{{9, 4, 9}, {}, {9, 4, 9, 7}, {5}}));
  EXPECT_FALSE(listed.containsColumn("counts"));

  auto none = idFeatures("counts", 100).applyStateless(tokenizerTexts({}));
  EXPECT_EQ(none.getColumn("ids")->numRows(), 0u);
  EXPECT_EQ(none.getColumn("counts")->numRows(), 0u);
}

TEST(TextTokenizer, LowerCasesOnlyAsciiCapitals) {
  TextTokenizer lowering("text", "ids", "counts", dataset::NaiveSplitTokenizer::make(),
                         dataset::NGramEncoder::make(1), true, 1000);
  TextTokenizer keeping("text", "ids", "counts", dataset::NaiveSplitTokenizer::make(),
                        dataset::NGramEncoder::make(1), false, 1000);
  // The third text starts with a capital E acute, the fourth with its small form.
  const auto input =
      tokenizerTexts({"Cheap FLIGHTS", "cheap flights", "\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"});

  // Ids here are hashes modulo 1000, so the inequalities also rely on these texts not colliding.
  // Other words or a smaller dim could make two different texts equal.
  const auto lowered = arrayRows<uint32_t>(lowering.applyStateless(input), "ids");
  EXPECT_EQ(lowered[0], lowered[1]);
  EXPECT_NE(lowered[2], lowered[3]);
  const auto kept = arrayRows<uint32_t>(keeping.applyStateless(input), "ids");
  EXPECT_NE(kept[0], kept[1]);
  // Text that is already in small letters gives the same ids whether or not lower-casing is on.
  EXPECT_EQ(kept[1], lowered[1]);
}

TEST(TextTokenizer, ExplainsEachFeatureByItsWord) {
  auto row = tokenizerTexts({"Cheap flights cheap"});
  State state;
  ExplanationMap explanations(row);
  TextTokenizer transformation("text", "ids", "counts", dataset::NaiveSplitTokenizer::make(),
                               dataset::NGramEncoder::make(1), true, 1000);
  transformation.buildExplanationMap(row, state, explanations);
  // The map is asked about ids produced by applyStateless, so both methods have to derive the same
  // id for a word, including the lower-casing.
  const auto features = arrayRows<uint32_t>(transformation.applyStateless(row), "ids")[0];
  const auto cheap =
      arrayRows<uint32_t>(transformation.applyStateless(tokenizerTexts({"cheap"})), "ids")[0];
  // Three words leave two features, because "Cheap" and "cheap" become one after lower-casing. A
  // size of 2 also shows that "flights" does not share that id, which the loop below depends on.
  ASSERT_EQ(features.size(), 2u);
  for (uint32_t feature : features) {
    EXPECT_EQ(explanations.explain("ids", feature), feature == cheap[0]
                                                        ? "word 'cheap' from column 'text'"
                                                        : "word 'flights' from column 'text'");
  }

  // A pair feature can come from two words, so there is no single word to name, and the request is
  // refused.
  TextTokenizer pairs("text", "ids", std::nullopt, dataset::NaiveSplitTokenizer::make(),
                      dataset::PairGramEncoder::make(), false, 1000);
  expectError<std::invalid_argument>([&] { pairs.buildExplanationMap(row, state, explanations); },
                                     "Explanations are not supported for this type of encoding. ");
}

TEST(TextTokenizer, RefusesWhatWouldBreakEveryRow) {
  auto tokenizer = dataset::NaiveSplitTokenizer::make();
  auto encoder = dataset::NGramEncoder::make(1);
  // These limits are checked on construction, before any row is read. The largest dim accepted is
  // 2^32 - 1, and a dim of zero would leave no valid remainder.
  expectError<std::invalid_argument>(
      [&] { TextTokenizer("text", "ids", std::nullopt, tokenizer, encoder, false, 0); },
      "Invalid parameter: dim must be greater than 0.");
  expectError<std::invalid_argument>(
      [&] { TextTokenizer("text", "ids", std::nullopt, tokenizer, encoder, false, 1ULL << 32); },
      "Invalid parameter: dim must be less than 2^32.");
  expectError<std::invalid_argument>(
      [&] { TextTokenizer("text", "ids", std::nullopt, nullptr, encoder, false, 10); },
      "Invalid parameter: tokenizer must not be null.");
  expectError<std::invalid_argument>(
      [&] { TextTokenizer("text", "ids", std::nullopt, tokenizer, nullptr, false, 10); },
      "Invalid parameter: encoder must not be null.");
  // The type of the input column is not known until the transformation meets its data, so this
  // refusal comes from applyStateless.
  EXPECT_THROW(idFeatures(std::nullopt, 10)
                   .applyStateless(ColumnMap({{"text", ValueColumn<uint32_t>::make({1})}})),
               std::invalid_argument);
}

TEST(TextTokenizer, ArchiveTreeRoundTripsWithAndWithoutValues) {
  const auto input = tokenizerTexts({"the cat saw the hat", "The Cat"});
  for (const std::optional<std::string>& values :
       {std::optional<std::string>("counts"), std::optional<std::string>()}) {
    TextTokenizer original("text", "ids", values, dataset::NaiveSplitTokenizer::make(),
                           dataset::NGramEncoder::make(2), true, 5000);
    auto tree = original.toArchive();
    EXPECT_EQ(tree->getAs<std::string>("type"), "text_tokenizer");
    // An unnamed values column leaves no entry in the tree, and it is this absence that must read
    // back as "no counts".
    EXPECT_EQ(tree->contains("output_values"), values.has_value());
    EXPECT_EQ(tree->get("encoder")->getAs<uint64_t>("n"), 2u);
    EXPECT_EQ(tree->getAs<uint64_t>("dim"), 5000u);

    auto rebuilt = Transformation::fromArchive(*tree);
    ASSERT_NE(std::dynamic_pointer_cast<TextTokenizer>(rebuilt), nullptr);
    EXPECT_EQ(rebuilt->serialize(), original.serialize());
    auto expected = original.applyStateless(input);
    auto actual = rebuilt->applyStateless(input);
    EXPECT_EQ(arrayRows<uint32_t>(actual, "ids"), arrayRows<uint32_t>(expected, "ids"));
    EXPECT_EQ(actual.containsColumn("counts"), values.has_value());
  }

  auto tree = TextTokenizer("text", "ids", std::nullopt, dataset::NaiveSplitTokenizer::make(),
                            dataset::NGramEncoder::make(1), false, 10)
                  .toArchive();
  // Copies the tree entry by entry and swaps in another encoder. The replacement holds a type but
  // no "n", so the error shows that the type name is judged before the encoder's other entries.
  auto renamed = ar::Map::make();
  for (const auto& [key, node] : tree->map()) {
    auto encoder = ar::Map::make();
    encoder->set("type", ar::str("NGram"));
    renamed->set(key, key == "encoder" ? encoder : node);
  }
  expectError<std::invalid_argument>([&] { Transformation::fromArchive(*renamed); },
                                     "Invalid encoder type 'NGram'.");
}

TEST(TextTokenizer, BinaryFormHoldsTheTokenizerAndEncoderByRegisteredName) {
  TransformationPtr transformation = std::make_shared<TextTokenizer>(
      "in", "ids", std::nullopt, dataset::NaiveSplitTokenizer::make(),
      dataset::NGramEncoder::make(1), true, 100000);
  // Literals with zero bytes are given their length, since they would otherwise end at the first
  // zero; each number has to change with its literal. The class names in between are part of the
  // stored form.
  const std::string body =
      std::string("\x02\0\0\0\0\0\0\0in\x03\0\0\0\0\0\0\0ids\x01", 22) +
      std::string("\x02\0\0\x80\x25\0\0\0\0\0\0\0", 12) + "kestrin::dataset::NaiveSplitTokenizer" +
      std::string("\x02\0\0\x80 ", 5) + std::string("\x03\0\0\x80\x1e\0\0\0\0\0\0\0", 12) +
      "kestrin::dataset::NGramEncoder" + std::string("\x03\0\0\x80\x01\0\0\0", 8) +
      std::string("\x01\x00\xa0\x86\x01\0\0\0\0\0", 10);
  const auto bytes = testing::binaryBytes(transformation);
  // Comparing the whole output fixes the layout: reordering the stored members or renaming a
  // registered class fails here, and would also keep data saved earlier from being read.
  EXPECT_EQ(bytes, std::string("\x01\0\0\x80\x1c\0\0\0\0\0\0\0", 12) +
                       "kestrin::data::TextTokenizer" + std::string("\x01\0\0\x80", 4) + body);

  auto loaded = testing::pointerFromBinaryBytes<Transformation>(bytes);
  EXPECT_EQ(loaded->serialize(), transformation->serialize());
  const auto input = ColumnMap({{"in", ValueColumn<std::string>::make({"A b a"})}});
  EXPECT_EQ(arrayRows<uint32_t>(loaded->applyStateless(input), "ids"),
            arrayRows<uint32_t>(transformation->applyStateless(input), "ids"));

  // dim fills the last eight bytes. Setting them to zero shows that loaded data passes through the
  // same limit as constructor arguments.
  auto zero_dim = bytes;
  zero_dim.replace(zero_dim.size() - 8, 8, std::string(8, '\0'));
  expectError<std::invalid_argument>(
      [&] { testing::pointerFromBinaryBytes<Transformation>(zero_dim); },
      "Invalid parameter: dim must be greater than 0.");
}

}  // namespace
}  // namespace kestrin::data
