/*
 * Checks the column types that describe a dataset: how their text options are parsed, how they
 * describe themselves, and what survives their binary form. Types are handled through shared base
 * pointers and brought back with checked downcasts. The archive tests work from both sides, by
 * round trips that show which fields are kept and by bytes put together by hand that pin the
 * layout. Nested metadata gets its own pair of builders, one for objects and one for bytes, to
 * test the depth limit on saving and on reading.
 */
#include "automl/types/DataTypes.h"

#include <gtest/gtest.h>

#include <cereal/types/map.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "dataset/encoders/NGramEncoder.h"
#include "dataset/encoders/PairGramEncoder.h"
#include "dataset/tokenizers/CharKGramTokenizer.h"
#include "dataset/tokenizers/WordPunctTokenizer.h"

namespace kestrin::automl {
namespace {

using testing::expectError;

TEST(DataTypesTest, NumBinsReadsGranularityInAnyCase) {
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"xs", 10},      {"ExtraSmall", 10}, {"s", 75},       {"Small", 75}, {"M", 300},
      {"medium", 300}, {"l", 1000},        {"LARGE", 1000}, {"XL", 3000},  {"extralarge", 3000}};
  // Both the short and the long spelling of a size give the same count, whatever their case.
  for (const auto& [granularity, bins] : cases) {
    EXPECT_EQ(NumericalDataType({0, 1}, granularity).numBins(), bins) << granularity;
  }
  expectError<std::invalid_argument>(
      [] {
        // The message quotes the granularity as it was given, capital letter included.
        NumericalDataType({0, 1}, "Huge").numBins();
      },
      "Invalid numerical granularity \"Huge\". Choose one of \"extrasmall\"/\"xs\", "
      "\"small\"/\"s\", \"medium\"/\"m\", \"large\"/\"l\", or \"extralarge\"/\"xl\".");
}

TEST(DataTypesTest, IsIntegerReadsTypeInAnyCase) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"INT", true}, {"integer", true}, {"str", false}, {"String", false}};
  for (const auto& [type, is_integer] : cases) {
    EXPECT_EQ(CategoricalDataType(std::nullopt, type, std::nullopt, nullptr).isInteger(),
              is_integer)
        << type;
  }
  // An unknown type is an error; it is not taken for a string.
  expectError<std::invalid_argument>(
      [] { CategoricalDataType(std::nullopt, "float", std::nullopt, nullptr).isInteger(); },
      "Invalid categorical type. Must be either 'int' or 'str'.");
}

TEST(DataTypesTest, TextTypeParsesItsOptions) {
  // Unlike granularities, tokenizer names are case-sensitive. The number after "char-" may be
  // neither zero nor start with a zero.
  for (const std::string option : {"Words", "char-05", "char-0"}) {
    expectError<std::invalid_argument>(
        [&] { TextDataType(option, "none", true); },
        "Created text column with invalid tokenizer '" + option +
            "', please choose one of 'words', 'words-punct', or 'char-k' (k is a number, e.g. "
            "'char-5').");
  }
  // A number of two digits must be read whole: 12, not 1.
  auto char12 = std::dynamic_pointer_cast<dataset::CharKGramTokenizer>(
      TextDataType("char-12", "none", true).tokenizer());
  ASSERT_TRUE(char12);
  EXPECT_EQ(char12->k(), 12U);

  expectError<std::invalid_argument>([] { TextDataType("words", "ngram-0", true); },
                                     "Specified 'ngram-N' option with N = 0. Please use N > 0.");
  // The tokenizer is parsed first.
  expectError<std::invalid_argument>(
      [] { TextDataType("Words", "ngram-0", true); },
      "Created text column with invalid tokenizer 'Words', please choose one of 'words', "
      "'words-punct', or 'char-k' (k is a number, e.g. 'char-5').");
  // "local" is another way to ask for pairs of neighbouring tokens, the same encoder as "ngram-2".
  for (const std::string option : {"local", "ngram-2"}) {
    auto encoder = std::dynamic_pointer_cast<dataset::NGramEncoder>(
        TextDataType("words", option, true).encoder());
    ASSERT_TRUE(encoder) << option;
    EXPECT_EQ(encoder->n(), 2U);
  }
  // Equal options still build separate objects, as the pointers compared here show.
  const TextDataType first("words", "global", true);
  const TextDataType second("words", "global", true);
  EXPECT_NE(first.encoder(), second.encoder());
  EXPECT_NE(first.tokenizer(), second.tokenizer());
}

TEST(DataTypesTest, DescribesThemselves) {
  // A delimiter appears in the text only when one is set, and granularity is shown as it was
  // given, "m" by default. The class count is left out. The type name can differ from the "type"
  // in the text: "neighbours" against "neighbors", "node_id" against "node id".
  const std::vector<std::pair<DataTypePtr, std::pair<std::string, std::string>>> cases = {
      {std::make_shared<CategoricalDataType>(3, "int", std::nullopt, nullptr),
       {R"({"type": "categorical"})", "categorical"}},
      {std::make_shared<CategoricalDataType>(std::nullopt, "str", ';', nullptr),
       {R"({"type": "categorical", "delimiter": ";"})", "categorical"}},
      {std::make_shared<NumericalDataType>(std::pair<double, double>{0, 1}),
       {R"({"type": "numerical", "range": [0, 1], "granularity": "m"})", "numerical"}},
      {std::make_shared<NumericalDataType>(std::pair<double, double>{2.5, 100}, "XL"),
       {R"({"type": "numerical", "range": [2.5, 100], "granularity": "XL"})", "numerical"}},
      {std::make_shared<TextDataType>("words", "none", true), {R"({"type": "text"})", "text"}},
      {std::make_shared<DateDataType>(), {R"({"type": "date"})", "date"}},
      {std::make_shared<SequenceDataType>(), {R"({"type": "sequence"})", "sequence"}},
      {std::make_shared<NeighborsDataType>(), {R"({"type": "neighbors"})", "neighbours"}},
      {std::make_shared<NodeIDDataType>(), {R"({"type": "node id"})", "node_id"}}};
  for (const auto& [type, texts] : cases) {
    EXPECT_EQ(type->toString(), texts.first);
    EXPECT_EQ(type->typeName(), texts.second);
  }
}

TEST(DataTypesTest, SequenceRefusesZeroMaxLength) {
  expectError<std::invalid_argument>([] { SequenceDataType(std::nullopt, ' ', 0); },
                                     "Sequence max_length cannot be 0.");
  // An absent maximum is accepted and stays absent, so it is distinct from the refused 0.
  EXPECT_FALSE(SequenceDataType(std::nullopt, ' ', std::nullopt).maxLength());
}

TEST(DataTypesTest, DowncastsAreChecked) {
  const DataTypePtr text = std::make_shared<TextDataType>("words", "none", true);
  // A mismatch and a null pointer both give null rather than an exception, so callers have to test
  // the result.
  EXPECT_FALSE(asCategorical(text));
  EXPECT_FALSE(asCategorical(nullptr));
  EXPECT_EQ(asText(text), text);
  EXPECT_TRUE(asNodeID(std::make_shared<NodeIDDataType>()));
  EXPECT_FALSE(asNeighbors(std::make_shared<NodeIDDataType>()));
}

// Writes and reads back through the map of base pointers, so each column's concrete type has to be
// restored from the bytes.
ColumnDataTypes roundTrip(const ColumnDataTypes& types) {
  return testing::valueFromBinaryBytes<ColumnDataTypes>(testing::binaryBytes(types));
}

TEST(DataTypesTest, BinaryFormKeepsWrittenFields) {
  // Columns "a" and "b" below share this one object, which lets the test see whether sharing
  // survives.
  auto metadata = std::make_shared<CategoricalMetadataConfig>(
      "meta.csv", "id",
      ColumnDataTypes{{"genre", std::make_shared<CategoricalDataType>(4, "int", '|', nullptr)},
                      {"year", std::make_shared<NumericalDataType>(
                                   std::pair<double, double>{1900, 2024}, "s")}},
      ';');
  const ColumnDataTypes types = {
      {"a", std::make_shared<CategoricalDataType>(7, "int", ';', metadata)},
      {"b", std::make_shared<CategoricalDataType>(std::nullopt, "str", std::nullopt, metadata)},
      {"c", std::make_shared<NumericalDataType>(std::pair<double, double>{-1.5, 8}, "L", 42)},
      {"d", std::make_shared<TextDataType>("char-3", "global", false)},
      {"e", std::make_shared<DateDataType>()},
      {"f", std::make_shared<SequenceDataType>(9, ';', 12)},
      {"g", std::make_shared<NeighborsDataType>()},
      {"h", std::make_shared<NodeIDDataType>()}};
  const ColumnDataTypes read = roundTrip(types);
  ASSERT_EQ(read.size(), types.size());

  // The class count and the type are not written: 7 and "int" come back as absent and "str".
  auto a = asCategorical(read.at("a"));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->nClasses());
  EXPECT_EQ(a->type(), "str");
  EXPECT_EQ(a->delimiter(), ';');
  ASSERT_TRUE(a->metadata());
  // The same pointer, not just equal contents: shared metadata is stored once and shared again
  // after reading.
  EXPECT_EQ(a->metadata(), asCategorical(read.at("b"))->metadata());
  EXPECT_EQ(a->metadata()->filename, "meta.csv");
  EXPECT_EQ(a->metadata()->key_column_name, "id");
  EXPECT_EQ(a->metadata()->delimiter, ';');
  EXPECT_EQ(asCategorical(a->metadata()->data_types.at("genre"))->delimiter(), '|');
  // The nested column kept its granularity, since "s" stands for 75 bins.
  EXPECT_EQ(asNumerical(a->metadata()->data_types.at("year"))->numBins(), 75U);
  EXPECT_FALSE(asCategorical(read.at("b"))->delimiter());

  // Range and granularity are kept, while the explicit 42 is not written and reads back as absent.
  auto c = asNumerical(read.at("c"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->range(), (std::pair<double, double>{-1.5, 8}));
  EXPECT_EQ(c->granularity(), "L");
  EXPECT_FALSE(c->explicitGranularity());

  auto d = asText(read.at("d"));
  ASSERT_TRUE(d);
  auto tokenizer = std::dynamic_pointer_cast<dataset::CharKGramTokenizer>(d->tokenizer());
  ASSERT_TRUE(tokenizer);
  EXPECT_EQ(tokenizer->k(), 3U);
  // The option "global" gives a pair-gram encoder, and it is the rebuilt encoder that is examined
  // here.
  EXPECT_TRUE(std::dynamic_pointer_cast<dataset::PairGramEncoder>(d->encoder()));
  EXPECT_FALSE(d->lowercase());

  EXPECT_TRUE(asDate(read.at("e")));
  // The class count 9 is lost as for categorical columns; the delimiter and the maximum length are
  // kept.
  auto f = asSequence(read.at("f"));
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->nClasses());
  EXPECT_EQ(f->delimiter(), ';');
  EXPECT_EQ(f->maxLength(), 12U);
  EXPECT_TRUE(asNeighbors(read.at("g")));
  EXPECT_TRUE(asNodeID(read.at("h")));
}

TEST(DataTypesTest, BinaryBodiesFollowTheirRegisteredNames) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes, at which a plain C string would end. In the second case
  // flag 0 says a delimiter follows, then come ';' and the four zero bytes of the null pointer's
  // id. A date column has no body at all.
  const std::vector<std::pair<DataTypePtr, std::pair<std::string, std::string>>> cases = {
      // An absent optional is flag 1; a null metadata pointer is id 0.
      {std::make_shared<CategoricalDataType>(2, "int", std::nullopt, nullptr),
       {"CategoricalDataType", "\x01\0\0\0\0"s}},
      {std::make_shared<CategoricalDataType>(2, "int", ';', nullptr),
       {"CategoricalDataType", "\0;\0\0\0\0"s}},
      {std::make_shared<SequenceDataType>(std::nullopt, '|', std::nullopt),
       {"SequenceDataType", "|\x01"s}},
      {std::make_shared<DateDataType>(), {"DateDataType", ""}}};
  for (const auto& [type, expected] : cases) {
    const std::string bytes = testing::binaryBytes(type);
    // The name's length is an 8-byte little-endian number. One byte and seven zeros are enough,
    // since these names are short: 42 characters for the categorical class.
    const std::string name = "kestrin::automl::data::" + expected.first;
    // Class id with its first-use bit, the name, then the pointer's id.
    const std::string head = "\x01\0\0\x80"s + static_cast<char>(name.size()) + "\0\0\0\0\0\0\0"s +
                             name + "\x01\0\0\x80"s;
    EXPECT_EQ(bytes, head + expected.second) << expected.first;
  }
}

// `levels` metadata configurations, each holding a column with the next.
ColumnDataTypes nestedMetadata(int levels) {
  // Builds from the inside out: the first pass wraps a column with null metadata, and each later
  // pass wraps the result of the one before. With 0 levels the returned column has null metadata.
  CategoricalMetadataConfigPtr metadata;
  for (int level = 0; level < levels; level++) {
    metadata = std::make_shared<CategoricalMetadataConfig>(
        "m.csv", "id",
        ColumnDataTypes{{"c", std::make_shared<CategoricalDataType>(std::nullopt, "str",
                                                                    std::nullopt, metadata)}});
  }
  return {
      {"c", std::make_shared<CategoricalDataType>(std::nullopt, "str", std::nullopt, metadata)}};
}

// The bytes nestedMetadata(levels) would be written as, written by hand,
// since a save refuses more levels than a reader takes.
std::string nestedMetadataBytes(int levels) {
  const auto u32 = testing::littleEndianBytes<uint32_t>;
  const auto text = [](const std::string& value) {
    return testing::littleEndianBytes<uint64_t>(value.size()) + value;
  };
  // Set on an id when its class or pointer appears for the first time, which tells the reader that
  // the contents follow.
  constexpr uint32_t kNew = 0x80000000;
  std::string bytes = testing::littleEndianBytes<uint64_t>(1) + text("c");
  // A configuration's delimiter comes after its nested columns, so the delimiters pile up at the
  // end as the nesting closes.
  std::string tail;
  // One more pass than there are levels, because the innermost column has no configuration of its
  // own.
  for (int level = 0; level <= levels; level++) {
    // The class by name on first use, by its id after; the pointer's id;
    // an absent delimiter; then the metadata pointer.
    bytes +=
        level == 0 ? u32(kNew | 1) + text("kestrin::automl::data::CategoricalDataType") : u32(1);
    // Columns and configurations draw ids from one sequence in the order they are met: level 0
    // uses 1 and 2, level 1 uses 3 and 4. Hence 2 * level + 1 for a column and 2 * level + 2 for
    // its configuration.
    bytes += u32(kNew | (2 * level + 1)) + '\x01';
    if (level == levels) {
      // Id 0 is the null metadata pointer that ends the chain.
      bytes += u32(0);
      break;
    }
    bytes += u32(kNew | (2 * level + 2)) + text("m.csv") + text("id") +
             testing::littleEndianBytes<uint64_t>(1) + text("c");
    // The default delimiter, which nestedMetadata leaves in place; it is the same at every level,
    // so the order within the tail does not matter.
    tail += ',';
  }
  return bytes + tail;
}

TEST(DataTypesTest, BinaryFormNestsMetadataOnlyAsDeepAsItReads) {
  // What a save writes, by hand: the hand-written form is checked against it.
  EXPECT_EQ(testing::binaryBytes(nestedMetadata(3)), nestedMetadataBytes(3));
  // 64 levels is the deepest form accepted, both when saving and when reading.
  EXPECT_NO_THROW(roundTrip(nestedMetadata(64)));
  EXPECT_NO_THROW(testing::valueFromBinaryBytes<ColumnDataTypes>(nestedMetadataBytes(64)));

  expectError<std::invalid_argument>(
      [&] { testing::binaryBytes(nestedMetadata(65)); },
      "Cannot save metadata configurations nested deeper than 64 levels: they could not be read "
      "back.");
  // Saving too deep a structure is an invalid argument, whereas reading one is reported as a
  // corrupt archive. The bytes must be made by hand because the save above refuses to produce
  // them.
  for (int levels : {65, 100}) {
    expectError<std::runtime_error>(
        [&] { testing::valueFromBinaryBytes<ColumnDataTypes>(nestedMetadataBytes(levels)); },
        "Corrupt archive: metadata configurations nest too deeply.");
  }
}

TEST(DataTypesTest, BinaryFormRefusesTruncatedBytes) {
  const ColumnDataTypes types = {{"t", std::make_shared<TextDataType>("char-3", "global", false)},
                                 {"s", std::make_shared<SequenceDataType>(9, ';', 12)}};
  const std::string bytes = testing::binaryBytes(types);
  // Stops one short of the full size, since the complete bytes would read successfully. Every
  // shorter length must throw, wherever the cut falls.
  for (size_t length = 0; length < bytes.size(); length++) {
    EXPECT_ANY_THROW(testing::valueFromBinaryBytes<ColumnDataTypes>(bytes.substr(0, length)));
  }
}

}  // namespace
}  // namespace kestrin::automl
