/*
 * Checks string hashing against hashes known beforehand, first for whole cells, then for cells
 * split at a delimiter into one token per item. Inputs are one-column maps that pass through
 * applyStateless, and the tokens are read back as single values or as array rows, depending on
 * whether a delimiter was set. The same settings then go through the archive tree and the binary
 * form, where the rebuilt object must serialise to the same text. A zero output range has to be
 * refused on all three ways in: constructor, tree and bytes.
 */
#include "data/transformations/tabular/StringHash.h"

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

namespace kestrin::data {
namespace {

using testing::expectError;
using testing::valuesOf;
using Rows = std::vector<std::vector<uint32_t>>;

// MurmurHash3_x86_32 of each text with seed 42, worked out apart from the
// library's hash.
struct Golden {
  std::string text;
  uint32_t hash;
};
// The explicit length 3 keeps the zero byte inside the text; without it the string would end after
// "a". Entry 1, "red", is used by index in the tests below, so the order matters.
const std::vector<Golden> kGolden = {
    {"", 142593372u},
    {"red", 701770052u},
    {"blue", 4099773064u},
    {"kestrin", 776548136u},
    {std::string("a\0b", 3), 2330916877u},
    {"The quick brown fox", 3507084127u},
};

ColumnMap strings(std::vector<std::string> values) {
  return ColumnMap({{"s", ValueColumn<std::string>::make(std::move(values))}});
}

// The named column must hold uint32_t arrays, because the cast result is used directly. The rows
// come back by value, so they outlive a temporary map.
Rows arrayRows(const ColumnMap& columns, const std::string& name) {
  return std::dynamic_pointer_cast<ArrayColumn<uint32_t>>(columns.getColumn(name))->data();
}

TEST(StringHash, HashesWholeRowsWithTheSeedAndOptionalRange) {
  std::vector<std::string> texts;
  std::vector<uint32_t> hashes;
  std::vector<uint32_t> reduced;
  for (const auto& [text, hash] : kGolden) {
    texts.push_back(text);
    hashes.push_back(hash);
    reduced.push_back(hash % 100);
  }
  // A second "red" at another row must give the same hash, so the position of a row has no
  // influence.
  texts.push_back("red");
  hashes.push_back(kGolden[1].hash);
  reduced.push_back(kGolden[1].hash % 100);

  auto full = StringHash("s", "h", std::nullopt, std::nullopt, 42).applyStateless(strings(texts));
  EXPECT_EQ(valuesOf<uint32_t>(full, "h"), hashes);
  // Without an output range the column reports no dimension.
  EXPECT_FALSE(full.getColumn("h")->dim().has_value());

  // The range reduces each hash by modulo: "red" gives 701770052 % 100 = 52. It also becomes the
  // column's dimension.
  auto ranged = StringHash("s", "h", 100, std::nullopt, 42).applyStateless(strings(texts));
  EXPECT_EQ(valuesOf<uint32_t>(ranged, "h"), reduced);
  EXPECT_EQ(ranged.getColumn("h")->dim(), 100u);

  // With the same input and output name the string column is replaced by the hashes, so "s" now
  // reads as uint32_t.
  auto replaced =
      StringHash("s", "s", std::nullopt, std::nullopt, 42).applyStateless(strings({"red"}));
  EXPECT_EQ(valuesOf<uint32_t>(replaced, "s"), std::vector<uint32_t>{kGolden[1].hash});
  EXPECT_NE(
      valuesOf<uint32_t>(
          StringHash("s", "h", std::nullopt, std::nullopt, 7).applyStateless(strings({"red"})),
          "h")[0],
      kGolden[1].hash);
}

TEST(StringHash, WithADelimiterEveryCsvItemBecomesAToken) {
  // Repeated items keep their places, so the first row gives 52, 64, 52. In the second row the
  // quoted comma does not split, which leaves two tokens instead of three. An empty cell still
  // yields one token, the hash of the empty text: 142593372 % 100 = 72.
  auto hashed = StringHash("s", "h", 100, ',', 42)
                    .applyStateless(strings({"red,blue,red", "\"a,b\",c", "", "kestrin"}));
  EXPECT_EQ(arrayRows(hashed, "h"),
            (Rows{{52, 64, 52}, {3200392475u % 100, 1701913768u % 100}, {72}, {36}}));
  EXPECT_EQ(hashed.getColumn("h")->dim(), 100u);

  // The splitter refuses a bare line break inside a row; the row loop hands
  // that failure to the caller.
  expectError<std::invalid_argument>(
      [] {
        StringHash("s", "h", std::nullopt, ';', 42)
            .applyStateless(strings({"a;b", "broken\nrow", "c"}));
      },
      "Found unexpected unquoted newline in: \"broken\nrow\"");
}

TEST(StringHash, RefusesAZeroRangeAndReservedDelimiters) {
  expectError<std::invalid_argument>([] { StringHash("s", "h", 0, std::nullopt, 42); },
                                     "Invalid parameter: output_range must be greater than 0.");
  expectError<std::invalid_argument>([] { StringHash("s", "h", std::nullopt, '"', 42); },
                                     "Cannot use double quotes '\"' as delimiter.");
  expectError<std::invalid_argument>([] { StringHash("s", "h", std::nullopt, '\n', 42); },
                                     "Cannot use newline character as delimiter.");
  // These settings construct without error in the tests above, so the exception comes from
  // applying them to an array column where a string column is needed.
  EXPECT_THROW(StringHash("s", "h", std::nullopt, std::nullopt, 42)
                   .applyStateless(ColumnMap({{"s", ArrayColumn<std::string>::make({{"a"}})}})),
               std::invalid_argument);
}

TEST(StringHash, ExplainsEveryTokenByItsItem) {
  auto row = strings({"red|blue"});
  State state;
  ExplanationMap whole(row);
  // With no delimiter the whole cell is one item, and its unreduced hash is the key to look up.
  // The second map below splits at '|', so the tokens are 52 and 64 as in the hashing tests.
  StringHash("s", "h", std::nullopt, std::nullopt, 42).buildExplanationMap(row, state, whole);
  EXPECT_EQ(whole.explain("h", 3643694887u), "item 'red|blue' from column 's'");

  ExplanationMap items(row);
  StringHash("s", "h", 100, '|', 42).buildExplanationMap(row, state, items);
  EXPECT_EQ(items.explain("h", 52), "item 'red' from column 's'");
  EXPECT_EQ(items.explain("h", 64), "item 'blue' from column 's'");
}

TEST(StringHash, ArchiveTreeWritesOptionalFieldsOnlyWhenSet) {
  StringHash plain("in", "out", std::nullopt, std::nullopt, 42);
  auto tree = plain.toArchive();
  // An unset option leaves no entry at all, so the count would rise if one were written as an
  // empty value.
  EXPECT_EQ(tree->map().size(), 4u);
  EXPECT_EQ(tree->getAs<std::string>("type"), "string_hash");
  EXPECT_EQ(tree->getAs<uint64_t>("seed"), 42u);
  auto rebuilt = Transformation::fromArchive(*tree);
  ASSERT_NE(std::dynamic_pointer_cast<StringHash>(rebuilt), nullptr);
  EXPECT_EQ(rebuilt->toArchive()->map().size(), 4u);
  EXPECT_EQ(rebuilt->serialize(), plain.serialize());

  StringHash full("in", "out", 1000, ';', 9);
  auto full_tree = full.toArchive();
  EXPECT_EQ(full_tree->getAs<uint64_t>("output_range"), 1000u);
  EXPECT_EQ(full_tree->getAs<char>("delimiter"), ';');
  auto restored = Transformation::fromArchive(*full_tree);
  EXPECT_EQ(restored->serialize(), full.serialize());
  // Two tokens from "x;y" show that the delimiter was restored in behaviour as well as in the
  // serialised text.
  auto split =
      restored->applyStateless(ColumnMap({{"in", ValueColumn<std::string>::make({"x;y"})}}));
  EXPECT_EQ(arrayRows(split, "out")[0].size(), 2u);

  // Copies the entries into a new map with the range swapped for 0, leaving full_tree as it was.
  // Loading must run the same range check as the constructor.
  auto zero_range = ar::Map::make();
  for (const auto& [key, node] : full_tree->map()) {
    zero_range->set(key, key == "output_range" ? ar::u64(0) : node);
  }
  expectError<std::invalid_argument>([&] { Transformation::fromArchive(*zero_range); },
                                     "Invalid parameter: output_range must be greater than 0.");
}

TEST(StringHash, BinaryFormFlagsEachOptionalBeforeItsValue) {
  // Each name is an 8-byte little-endian length followed by its characters: 8 + 2 + 8 + 3 = 21
  // bytes. The size is passed explicitly because the literal contains zero bytes.
  const std::string names("\x02\0\0\0\0\0\0\0in\x03\0\0\0\0\0\0\0out", 21);
  struct Case {
    StringHash hash;
    std::string body;
  };
  // A flag byte of 1 means the option is absent and no value follows; 0 means its value comes
  // next. The first body is therefore two flags and the 4-byte seed, 6 bytes. The second is flag,
  // 1000 as e8 03 00 00, flag, ';' and seed, 11 bytes.
  for (const auto& [hash, body] :
       std::vector<Case>{{StringHash("in", "out", std::nullopt, std::nullopt, 42),
                          names + std::string("\x01\x01\x2a\0\0\0", 6)},
                         {StringHash("in", "out", 1000, ';', 42),
                          names + std::string("\0\xe8\x03\0\0\0;\x2a\0\0\0", 11)}}) {
    TransformationPtr pointer = std::make_shared<StringHash>(hash);
    const auto bytes = testing::binaryBytes(pointer);
    EXPECT_NE(bytes.find("kestrin::data::StringHash"), std::string::npos);
    // Guards the subtraction in the next check, which would wrap around if the output were shorter
    // than the body.
    ASSERT_GE(bytes.size(), body.size());
    EXPECT_EQ(bytes.substr(bytes.size() - body.size()), body);
    EXPECT_EQ(testing::pointerFromBinaryBytes<Transformation>(bytes)->serialize(),
              pointer->serialize());
  }

  TransformationPtr ranged = std::make_shared<StringHash>("in", "out", 1000, std::nullopt, 42);
  auto zero_range = testing::binaryBytes(ranged);
  // Counted from the end: 4 bytes of seed, 1 flag for the unset delimiter, then the 4 bytes of the
  // range, so the range starts 9 bytes before the end. A change to the field order or widths moves
  // this offset.
  zero_range.replace(zero_range.size() - 9, 4, std::string(4, '\0'));
  expectError<std::invalid_argument>(
      [&] { testing::pointerFromBinaryBytes<Transformation>(zero_range); },
      "Invalid parameter: output_range must be greater than 0.");
}

}  // namespace
}  // namespace kestrin::data
