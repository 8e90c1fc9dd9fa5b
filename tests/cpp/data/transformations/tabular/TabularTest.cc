/*
 * Checks how a table row becomes tokens: each numerical cell is read as a float and put in a bin,
 * each categorical cell is hashed, and both are mixed with a salt derived from the column name.
 * Expected tokens are constants computed separately, so a change in salt, bin or mixing shows up
 * as a different number. With pairgrams on, the tokens of a row are combined in pairs and the
 * plain ones are no longer emitted. Further tests cover unusual bounds, unreadable cells,
 * explanations, and saved forms that must keep stored widths and salts unaltered.
 */
#include "data/transformations/tabular/Tabular.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ArchiveEdits.h"
#include "common/BinaryBytes.h"
#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "data/columns/ArrayColumn.h"
#include "data/columns/ValueColumn.h"
#include "data/state/State.h"
#include "data/transformations/ExplanationMap.h"
#include "hashing/HashCombine.h"

namespace kestrin::data {
namespace {

using testing::expectError;
using Ids = std::vector<std::vector<uint32_t>>;

// Salts are MurmurHash3 of the column names with seed 341: age 946176762,
// colour 903946395, city 3545528206. A numerical token is
// bin ^ (salt + (bin << 6) + (bin >> 2) + 0x9e3779b9); a categorical one is
// MurmurHash3 of the cell seeded with the salt. Worked out apart from the
// library.
constexpr uint32_t kAgeBin[10] = {3600612531u, 3600612594u, 3600612657u, 3600612720u, 3600612784u,
                                  3600612849u, 3600612914u, 3600612979u, 3600613053u, 3600613116u};
constexpr uint32_t kColourRed = 1732977118u;
constexpr uint32_t kColourBlue = 3469552496u;
// An empty categorical cell is hashed like other text and gets a token of its own.
constexpr uint32_t kColourEmpty = 3462903628u;
// The same text "red" gives another token here than under colour, because each column's salt seeds
// the hash.
constexpr uint32_t kCityRed = 2405839872u;
constexpr uint32_t kCityParis = 4010328769u;

// The three vectors are parallel, one entry per row, and should have equal lengths.
ColumnMap cells(std::vector<std::string> age, std::vector<std::string> colour,
                std::vector<std::string> city) {
  return ColumnMap({{"age", ValueColumn<std::string>::make(std::move(age))},
                    {"colour", ValueColumn<std::string>::make(std::move(colour))},
                    {"city", ValueColumn<std::string>::make(std::move(city))}});
}

Ids rowsOf(const ColumnMap& columns) { return testing::arrayRows<uint32_t>(columns, "tokens"); }

// Bins are (100 - 0) / 10 = 10 wide, so kAgeBin[4] stands for ages from 40 up to 50.
Tabular table(bool pairgrams) {
  return Tabular({NumericalColumnSpec("age", 0.0, 100.0, 10)},
                 {CategoricalColumnSpec("colour"), CategoricalColumnSpec("city")}, "tokens",
                 pairgrams);
}

TEST(TabularColumnSpecs, DescriptionsDeriveBinWidthInFloatAndSaltFromTheName) {
  NumericalColumnSpec age("age", 0.0, 100.0, 10);
  EXPECT_EQ(age.binsize, 10.0F);
  EXPECT_EQ(age.salt, 946176762u);
  // (0.7f - 0.1f) / 3 in float, one step below the float nearest 0.2.
  NumericalColumnSpec narrow("x", 0.1, 0.7, 3);
  // The bounds are narrowed to float when stored, so the comparison must use 0.1F; the double 0.1
  // is a different number.
  EXPECT_EQ(narrow.min, 0.1F);
  EXPECT_EQ(narrow.binsize, 0.19999998807907104F);
  EXPECT_EQ(CategoricalColumnSpec("colour").salt, 903946395u);
  EXPECT_EQ(CategoricalColumnSpec("city").salt, 3545528206u);
}

// Every form stores its bounds and width unchecked: whatever bin position
// they give a cell (infinite, NaN or negative) converts to a 32-bit bin.
TEST(TabularColumnSpecs, EveryFormKeepsUncheckedBoundsAndWidths) {
  const float inf = std::numeric_limits<float>::infinity();
  // Builds the expected token for bins outside kAgeBin. The bin goes first and the salt second, as
  // the formula above is not symmetric: bin 0 gives 946176762 + 0x9e3779b9 = 3600612531, which is
  // kAgeBin[0].
  auto ageToken = [](uint32_t bin) { return hashing::combineHashes(bin, 946176762u); };
  auto tokensOf = [](const Tabular& tabular, std::vector<std::string> ages) {
    // Sized before ages is moved from in the next statement. The blank cells fill colour and city,
    // for which the tabulars used here have no spec.
    std::vector<std::string> blanks(ages.size());
    return rowsOf(tabular.applyStateless(cells(std::move(ages), blanks, blanks)));
  };
  auto ageOnly = [](NumericalColumnSpec spec) {
    return Tabular({std::move(spec)}, {}, "tokens", false);
  };
  struct Description {
    double min;
    double max;
    uint32_t num_bins;
    std::vector<uint32_t> bins;  // of the cells -1, 50 and 200
  };
  // An infinite max makes the width infinite, so 50 / inf lands in bin 0; 1e39 is above the
  // largest float and becomes infinity too. With a NaN min, 50 and 200 exceed the max of 1 and
  // take the last bin, 9, while -1 has a NaN position and gets 0. With zero bins, 200 lies above
  // the max and the last bin, 0 - 1, wraps to 4294967295.
  for (const Description& d : std::vector<Description>{
           {0, std::numeric_limits<double>::infinity(), 10, {0, 0, 0}},
           {0, 1e39, 10, {0, 0, 0}},
           {std::nan(""), 1, 10, {0, 9, 9}},
           {0, 100, 0, {0, 0, 4294967295u}},
       }) {
    const NumericalColumnSpec spec("age", d.min, d.max, d.num_bins);
    // Only max is compared: one case has a NaN min, and NaN is unequal even to itself.
    EXPECT_EQ(spec.max, static_cast<float>(d.max));
    EXPECT_EQ(tokensOf(ageOnly(spec), {"-1", "50", "200"}),
              (Ids{{ageToken(d.bins[0])}, {ageToken(d.bins[1])}, {ageToken(d.bins[2])}}));
  }
  EXPECT_EQ(NumericalColumnSpec("age", 5.0, 5.0, 10).binsize, 0.0F);
  // Reversed bounds are kept as given: (0 - 10) / 10 = -1.
  EXPECT_EQ(NumericalColumnSpec("age", 10.0, 0.0, 10).binsize, -1.0F);

  const TransformationPtr valid = std::make_shared<Tabular>(
      std::vector<NumericalColumnSpec>{NumericalColumnSpec("age", 0.0, 100.0, 10)},
      std::vector<CategoricalColumnSpec>{}, "tokens", false);
  const auto tree = valid->toArchive();
  // 50 / 0 is infinite, 50 / -1 negative and 50 / inf 0.
  for (const auto& [binsize, bin] : std::vector<std::pair<float, uint32_t>>{
           {0.0F, 0}, {-1.0F, 4294967246u}, {std::nanf(""), 0}, {inf, 0}}) {
    const auto loaded = Transformation::fromArchive(
        *testing::withNodeAt(tree, {"numerical_columns", size_t{0}, "binsize"}, ar::f32(binsize)));
    EXPECT_EQ(tokensOf(dynamic_cast<const Tabular&>(*loaded), {"50"}), (Ids{{ageToken(bin)}}));
  }
  EXPECT_NO_THROW(Transformation::fromArchive(
      *testing::withNodeAt(tree, {"numerical_columns", size_t{0}, "min"}, ar::f32(inf))));

  std::string bytes = testing::binaryBytes(valid);
  // 10.0F in little-endian bytes. Its first occurrence is the bin width, since the bounds before
  // it are 0 and 100.
  const std::string ten("\0\0\x20\x41", 4);
  ASSERT_NE(bytes.find(ten), std::string::npos);
  // Puts a quiet NaN in place of the width. Both patterns are 4 bytes long, so the fields after it
  // stay where they were.
  bytes.replace(bytes.find(ten), ten.size(), std::string("\0\0\xc0\x7f", 4));
  const auto from_bytes = testing::pointerFromBinaryBytes<Transformation>(bytes);
  EXPECT_EQ(tokensOf(dynamic_cast<const Tabular&>(*from_bytes), {"50"}), (Ids{{ageToken(0)}}));
}

TEST(Tabular, OneTokenPerColumnNumericalFirst) {
  // 42 falls in bin 4 and the empty age in bin 0. An age of 100 would be position 10, one past the
  // end, but takes the last bin, 9.
  auto out = table(false).applyStateless(
      cells({"42", "", "100"}, {"red", "blue", ""}, {"paris", "red", "red"}));
  EXPECT_EQ(rowsOf(out), (Ids{{kAgeBin[4], kColourRed, kCityParis},
                              {kAgeBin[0], kColourBlue, kCityRed},
                              {kAgeBin[9], kColourEmpty, kCityRed}}));
  EXPECT_FALSE(out.getColumn("tokens")->dim().has_value());
  // The input columns are carried over into the result beside the new one.
  EXPECT_TRUE(out.containsColumn("age"));

  EXPECT_EQ(rowsOf(table(false).applyStateless(cells({}, {}, {}))), Ids{});
  // Without column specs each input row still yields a row, an empty one, so the row count is kept
  // with or without pairgrams.
  for (bool pairgrams : {false, true}) {
    auto out = Tabular({}, {}, "tokens", pairgrams)
                   .applyStateless(cells({"1", "2"}, {"a", "b"}, {"c", "d"}));
    EXPECT_EQ(rowsOf(out), (Ids{{}, {}}));
  }
}

TEST(Tabular, PairgramsMixEveryPairLowerPositionFirst) {
  // Three tokens give 3 * 4 / 2 = 6 pairs, because each token is also paired with itself. The
  // order of the pairs is part of the output.
  auto out = table(true).applyStateless(cells({"42"}, {"red"}, {"paris"}));
  // (0,0), (1,0), (1,1), (2,0), (2,1), (2,2) of the tokens 42, red, paris.
  EXPECT_EQ(rowsOf(out),
            (Ids{{2267537253u, 888519347u, 2505505360u, 3166313046u, 512777647u, 1681645483u}}));
}

TEST(Tabular, NumericalCellsReadAsLeadingFloats) {
  struct Case {
    std::string cell;
    uint32_t token;
  };
  std::vector<std::string> age;
  std::vector<uint32_t> expected;
  // Parsing stops at the first character that cannot continue a number, so "12abc" reads as 12 and
  // lands in bin 1. Hexadecimal floats work too: "0x1p5" is 32, bin 3. Positions are truncated,
  // not rounded: 9.9999 stays in bin 0 while 10 starts bin 1. Values beyond the bounds take the
  // first or last bin, infinities included, and NaN goes to bin 0.
  for (const auto& [cell, token] : std::vector<Case>{
           {"", kAgeBin[0]},
           {"0", kAgeBin[0]},
           {"-5", kAgeBin[0]},
           {"12abc", kAgeBin[1]},
           {" 42", kAgeBin[4]},
           {"+42.5e0", kAgeBin[4]},
           {"99.99", kAgeBin[9]},
           {"100", kAgeBin[9]},
           {"1000", kAgeBin[9]},
           {"0x1p5", kAgeBin[3]},
           {"inf", kAgeBin[9]},
           {"-INF", kAgeBin[0]},
           {"nan", kAgeBin[0]},
           {"9.9999", kAgeBin[0]},
           {"10", kAgeBin[1]},
       }) {
    age.push_back(cell);
    expected.push_back(token);
  }
  // Taken before age is moved into the column below.
  const size_t rows = age.size();
  auto input = ColumnMap({{"age", ValueColumn<std::string>::make(std::move(age))}});
  // Only the columns named in the specs have to be present, so age alone is enough.
  auto out = Tabular({NumericalColumnSpec("age", 0.0, 100.0, 10)}, {}, "tokens", false)
                 .applyStateless(input);
  Ids tokens = rowsOf(out);
  ASSERT_EQ(tokens.size(), rows);
  for (size_t i = 0; i < rows; i++) {
    EXPECT_EQ(tokens[i], std::vector<uint32_t>{expected[i]}) << i;
  }
}

TEST(Tabular, UnreadableCellsFailTheCallWithNothingSet) {
  // Text without a leading number fails, and so does 1e50, which does not fit a float. A single
  // space is refused although an empty cell is accepted as bin 0. The bad cell sits in the middle
  // row, between two readable ones.
  for (const std::string cell : {"abc", "1e50", "-", " "}) {
    auto input = cells({"1", cell, "3"}, {"a", "b", "c"}, {"d", "e", "f"});
    expectError<std::invalid_argument>([&] { table(true).applyStateless(input); },
                                       "Cannot cast '" + cell + "' to a float");
    EXPECT_FALSE(input.containsColumn("tokens"));
  }
  // Numerical cells must arrive as strings: a column that already holds integers is refused.
  auto tokens = ColumnMap({{"age", ValueColumn<uint32_t>::make({1})},
                           {"colour", ValueColumn<std::string>::make({"a"})},
                           {"city", ValueColumn<std::string>::make({"b"})}});
  EXPECT_THROW(table(false).applyStateless(tokens), std::invalid_argument);
  auto age_only = ColumnMap({{"age", ValueColumn<std::string>::make({"1"})}});
  // The colour column is missing. Just some exception is required here, so its type and text are
  // not fixed by this check.
  EXPECT_THROW(table(false).applyStateless(age_only), std::exception);
}

TEST(Tabular, ExplainsTokensAndPairsByTheirCells) {
  auto row = cells({"42"}, {"red"}, {"paris"});
  State state;
  const std::string age = "decimal 42 from column 'age'";
  const std::string colour = "category 'red' from column 'colour'";
  const std::string city = "category 'paris' from column 'city'";

  ExplanationMap singles(row);
  table(false).buildExplanationMap(row, state, singles);
  EXPECT_EQ(singles.explain("tokens", kAgeBin[4]), age);
  EXPECT_EQ(singles.explain("tokens", kColourRed), colour);
  EXPECT_EQ(singles.explain("tokens", kCityParis), city);

  ExplanationMap pairs(row);
  table(true).buildExplanationMap(row, state, pairs);
  // Listed in the emission order (0,0), (1,0), (1,1), (2,0), (2,1), (2,2). A token paired with
  // itself is explained by its single cell, and a mixed pair names the lower position first.
  const std::vector<std::string> texts = {
      age, age + " and " + colour, colour, age + " and " + city, colour + " and " + city, city};
  // Looking up the tokens that applyStateless really emits ties both code paths together: they
  // must agree on the values as well as the order.
  const auto emitted = rowsOf(table(true).applyStateless(row))[0];
  ASSERT_EQ(emitted.size(), texts.size());
  for (size_t i = 0; i < emitted.size(); i++) {
    EXPECT_EQ(pairs.explain("tokens", emitted[i]), texts[i]);
  }
  // In pairgram mode the unpaired token is not emitted, so it has no explanation either.
  EXPECT_THROW(pairs.explain("tokens", kAgeBin[4]), std::runtime_error);

  // Explaining reads the cells with the same rules as applying and gives the same error text.
  auto bad = cells({"abc"}, {"red"}, {"paris"});
  ExplanationMap unreadable(bad);
  expectError<std::invalid_argument>(
      [&] { table(false).buildExplanationMap(bad, state, unreadable); },
      "Cannot cast 'abc' to a float");
}

TEST(Tabular, ArchiveTreeAndBinaryFormKeepTheSpecsAsSaved) {
  // A bin width that is not (max - min) / num_bins and a salt that is not
  // the name's hash must survive both forms.
  TransformationPtr original = std::make_shared<Tabular>(
      std::vector<NumericalColumnSpec>{NumericalColumnSpec("age", 0.0F, 100.0F, 10.0F, 4, 7)},
      std::vector<CategoricalColumnSpec>{CategoricalColumnSpec("colour", 9)}, "tokens", true);
  auto tree = original->toArchive();
  EXPECT_EQ(tree->getAs<std::string>("type"), "tabular");
  EXPECT_TRUE(tree->getAs<bool>("cross_column_pairgrams"));
  const auto& numerical = tree->get("numerical_columns")->list();
  ASSERT_EQ(numerical.size(), 1u);
  // Recomputing the width on load would give (100 - 0) / 4 = 25 instead of the stored 10.
  EXPECT_EQ(numerical.at(0)->getAs<float>("binsize"), 10.0F);
  EXPECT_EQ(numerical.at(0)->getAs<uint64_t>("num_bins"), 4u);
  EXPECT_EQ(numerical.at(0)->getAs<uint64_t>("salt"), 7u);
  EXPECT_EQ(tree->get("categorical_columns")->list().at(0)->getAs<uint64_t>("salt"), 9u);

  const auto bytes = testing::binaryBytes(original);
  // The numerical specs come first: an 8-byte count, the name with its 8-byte length, then min,
  // max, width, bin count and salt at 4 bytes each. The categorical specs follow with count, name
  // and salt, then the output name, and last one byte for the pairgram switch. 100.0F is 00 00 c8
  // 42 and 10.0F is 00 00 20 41.
  const std::string body = std::string("\x01\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0age", 19) +
                           std::string("\0\0\0\0\0\0\xc8\x42\0\0\x20\x41\x04\0\0\0\x07\0\0\0", 20) +
                           std::string("\x01\0\0\0\0\0\0\0\x06\0\0\0\0\0\0\0colour\x09\0\0\0", 26) +
                           std::string("\x06\0\0\0\0\0\0\0tokens\x01", 15);
  // Here the complete output is compared, header included. The byte 0x16 is 22, the length of the
  // class name that follows it.
  EXPECT_EQ(bytes, std::string("\x01\0\0\x80\x16\0\0\0\0\0\0\0", 12) + "kestrin::data::Tabular" +
                       std::string("\x01\0\0\x80", 4) + body);

  const auto input = ColumnMap({{"age", ValueColumn<std::string>::make({"42", "7"})},
                                {"colour", ValueColumn<std::string>::make({"red", "blue"})}});
  const auto expected = rowsOf(original->applyStateless(input));
  // Equal text alone would not prove that a loaded object works, so each one must also produce the
  // original's tokens.
  for (const auto& rebuilt : {Transformation::fromArchive(*tree),
                              testing::pointerFromBinaryBytes<Transformation>(bytes)}) {
    ASSERT_NE(std::dynamic_pointer_cast<Tabular>(rebuilt), nullptr);
    EXPECT_EQ(rebuilt->serialize(), original->serialize());
    EXPECT_EQ(rowsOf(rebuilt->applyStateless(input)), expected);
  }
}

}  // namespace
}  // namespace kestrin::data
