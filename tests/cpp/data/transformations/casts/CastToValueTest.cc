/*
 * Exercises the cast from a text column to one token, decimal or timestamp per row, using exact
 * values at the edges of each parser. Shared helpers build the input map and the expected row
 * error, so a failed row is matched to its full message. Later tests follow the casts into
 * explanations, archive trees and binary bytes, and apply each rebuilt cast to the same text as
 * the original.
 */
#include "data/transformations/casts/CastToValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/BinaryBytes.h"
#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "data/SavedForms.h"
#include "data/columns/ValueColumn.h"
#include "data/state/State.h"
#include "data/transformations/ExplanationMap.h"

namespace kestrin::data {
namespace {

using testing::expectError;
using testing::valuesOf;

// Adds a column of zeros so a test can see that unrelated columns survive the cast. Its length is
// read before rows is moved from; afterwards the size would no longer be reliable.
ColumnMap textsWithOther(std::vector<std::string> rows, const std::string& name = "c") {
  std::vector<uint32_t> other(rows.size());
  return ColumnMap({{name, ValueColumn<std::string>::make(std::move(rows))},
                    {"other", ValueColumn<uint32_t>::make(std::move(other))}});
}

std::string rowError(const std::string& row, const std::string& label) {
  return "Invalid row '" + row + "' in column 'c'. Cannot cast '" + row + "' to " + label;
}

void expectRowFails(const Transformation& cast, const std::string& row, const std::string& label) {
  expectError<std::invalid_argument>([&] { cast.applyStateless(textsWithOther({row})); },
                                     rowError(row, label));
}

TEST(CastToValue, TokensReadTheLeadingDecimalInteger) {
  const CastToValue<uint32_t> cast("c", "t", std::nullopt);
  // Leading spaces and a plus sign are accepted and reading stops at the first character that is
  // no digit, so 42abc is 42 and 0x1A is 0. The value 4294967295 is the largest that fits 32 bits.
  auto out =
      cast.applyStateless(textsWithOther({"42", " 42", "+42", "42abc", "0x1A", "4294967295", "0"}));
  EXPECT_EQ(valuesOf<uint32_t>(out, "t"),
            (std::vector<uint32_t>{42, 42, 42, 42, 0, 4294967295U, 0}));
  EXPECT_EQ(out.getColumn("t")->dim(), std::nullopt);
  EXPECT_TRUE(out.containsColumn("c"));
  EXPECT_TRUE(out.containsColumn("other"));

  for (const std::string row : {"abc", "", "-1", "4294967296", "99999999999999999999"}) {
    expectRowFails(cast, row, "u32");
  }

  const CastToValue<uint32_t> bounded("c", "t", 10);
  EXPECT_EQ(bounded.applyStateless(textsWithOther({"9"})).getColumn("t")->dim(), 10u);
  expectError<std::invalid_argument>(
      [&] {
        bounded.applyStateless(textsWithOther({"3", "10"}));
      },
      "Invalid index 10 for TokenColumn with dimension 10.");

  // Cast onto itself, the typed column replaces the text.
  auto replaced =
      CastToValue<uint32_t>("c", "c", std::nullopt).applyStateless(textsWithOther({"7"}));
  EXPECT_EQ(valuesOf<uint32_t>(replaced, "c"), std::vector<uint32_t>{7});
}

TEST(CastToValue, DecimalsReadTheLeadingNumberAndEmptyTextIsZero) {
  const CastToValue<float> cast("c", "d");
  // Unlike tokens, decimals accept empty text as 0 and read hexadecimal, so 0x1A is 26 here.
  auto out =
      cast.applyStateless(textsWithOther({"", "1.5e3", "0x1A", "2.5kg", "-0.25", "nan", "inf"}));
  const auto values = valuesOf<float>(out, "d");
  // NaN is unequal to itself, so a comparison of the whole vector would fail; the last two values
  // are tested on their own.
  EXPECT_EQ(std::vector<float>(values.begin(), values.begin() + 5),
            (std::vector<float>{0.0F, 1500.0F, 26.0F, 2.5F, -0.25F}));
  EXPECT_TRUE(std::isnan(values[5]));
  EXPECT_EQ(values[6], std::numeric_limits<float>::infinity());
  EXPECT_EQ(out.getColumn("d")->dim(), 1u);

  // A lone space is not empty text and fails, and 1e39 is beyond the largest float, about 3.4e38.
  for (const std::string row : {"x", " ", "1e39"}) {
    expectRowFails(cast, row, "f32");
  }
}

TEST(CastToValue, TimestampsCountDaysToMidnightWithEveryFourthYearLeap) {
  constexpr int64_t kDay = 86400;
  const CastToValue<int64_t> cast("c", "ts", "%Y-%m-%d");
  struct Case {
    std::string text;
    int64_t days;
  };
  // Worked case: 2000-03-01 is 30 × 365 = 10950 days, plus 7 leap days from 1972 to 1996, plus 60
  // for January and the leap February, which gives 11017. Dates before 1970 come out negative, and
  // text after the matched format is ignored.
  for (const auto& [text, days] : std::vector<Case>{
           {"1970-01-01", 0},
           {"1970-01-02", 1},
           {"1969-12-31", -1},
           {"1968-02-29", -672},
           {"2000-03-01", 11017},
           {"2024-02-29", 19782},
           {"2023-05-07 extra", 19484},
           {"2100-02-28", 47540},
           // 2100 counts as a leap year: one day past the Gregorian 47541.
           {"2100-03-01", 47542},
       }) {
    auto out = cast.applyStateless(textsWithOther({text}));
    EXPECT_EQ(valuesOf<int64_t>(out, "ts"), std::vector<int64_t>{days * kDay}) << text;
    EXPECT_EQ(out.getColumn("ts")->dim(), std::nullopt);
  }

  // The time of day is parsed but dropped, so noon on 2 January still yields one whole day.
  const CastToValue<int64_t> with_time("c", "ts", "%Y-%m-%d %H:%M:%S");
  EXPECT_EQ(
      valuesOf<int64_t>(with_time.applyStateless(textsWithOther({"1970-01-02 12:00:00"})), "ts"),
      std::vector<int64_t>{kDay});
  // Fields the format leaves out count as 0: day 0 is the last of the month before.
  EXPECT_EQ(
      valuesOf<int64_t>(
          CastToValue<int64_t>("c", "ts", "%Y-%m").applyStateless(textsWithOther({"1970-02"})),
          "ts"),
      std::vector<int64_t>{30 * kDay});

  // The last row is a valid date but lacks the time that the longer format asks for, so it is run
  // through with_time; the others fail the date-only format.
  for (const std::string row : {"2023-13-01", "", "x", "1970-01-02"}) {
    expectRowFails(row == "1970-01-02" ? with_time : cast, row, "i64");
  }
}

TEST(CastToValue, ReportsTheRowErrorOfOneOfSeveralBadRows) {
  const CastToValue<uint32_t> cast("c", "t", std::nullopt);
  // Both bad rows hold the same text, so the expected message is the same whichever failure is
  // reported.
  std::vector<std::string> rows(1000, "1");
  rows[10] = "bad";
  rows[900] = "bad";
  expectError<std::invalid_argument>([&] { cast.applyStateless(textsWithOther(rows)); },
                                     rowError("bad", "u32"));
  auto columns = textsWithOther({"x"});
  EXPECT_THROW(cast.applyStateless(columns), std::invalid_argument);
  EXPECT_FALSE(columns.containsColumn("t"));

  // A source column of another type is refused as a whole, with a column error instead of a row
  // error.
  expectError<std::invalid_argument>(
      [&] {
        cast.applyStateless(ColumnMap({{"c", ValueColumn<uint32_t>::make({1})}}));
      },
      "Column 'c' cannot be converted to ValueColumn.");
}

TEST(CastToValue, ExplainsEachCastByTheSourceText) {
  State state;
  auto row = textsWithOther({"1.5"}, "price");
  ExplanationMap explanations(row);
  CastToValue<float>("price", "d").buildExplanationMap(row, state, explanations);
  // Decimals and timestamps are explained at position 0, while a token is looked up by its parsed
  // value, 12 for 12abc. The explanation quotes the source text, not the parsed value.
  EXPECT_EQ(explanations.explain("d", 0), "decimal 1.5 from column 'price'");

  auto tokens = textsWithOther({"12abc"});
  ExplanationMap token_explanations(tokens);
  CastToValue<uint32_t>("c", "t", std::nullopt)
      .buildExplanationMap(tokens, state, token_explanations);
  EXPECT_EQ(token_explanations.explain("t", 12), "token 12abc from column 'c'");

  auto dates = textsWithOther({"2020-01-01"});
  ExplanationMap date_explanations(dates);
  CastToValue<int64_t>("c", "ts", "%Y-%m-%d").buildExplanationMap(dates, state, date_explanations);
  EXPECT_EQ(date_explanations.explain("ts", 0), "timestamp 2020-01-01 from column 'c'");

  auto negative = textsWithOther({"-3"});
  ExplanationMap negative_explanations(negative);
  expectError<std::invalid_argument>(
      [&] {
        CastToValue<uint32_t>("c", "t", std::nullopt)
            .buildExplanationMap(negative, state, negative_explanations);
      },
      "Value '-3' cannot be cast to type uint32.");
}

TEST(CastToValue, ArchiveTreesNameTheElementAndKeepDimOnlyWhenSet) {
  auto token = CastToValue<uint32_t>("c", "t", 10).toArchive();
  EXPECT_EQ(token->getAs<std::string>("type"), "cast_to_value_u32");
  EXPECT_EQ(token->getAs<uint64_t>("dim"), 10u);
  EXPECT_FALSE(CastToValue<uint32_t>("c", "t", std::nullopt).toArchive()->contains("dim"));

  auto decimal = CastToValue<float>("c", "d").toArchive();
  EXPECT_EQ(decimal->getAs<std::string>("type"), "cast_to_value_f32");
  // The count leaves room for the type and the two column names but not for a dim, although the
  // output column reports a dimension of 1.
  EXPECT_EQ(decimal->map().size(), 3u);

  auto timestamp = CastToValue<int64_t>("c", "ts", "%d/%m/%Y").toArchive();
  EXPECT_EQ(timestamp->getAs<std::string>("type"), "cast_to_value_i64");
  EXPECT_EQ(timestamp->getAs<std::string>("format"), "%d/%m/%Y");
  EXPECT_EQ(timestamp->getAs<std::string>("input_column"), "c");
  EXPECT_EQ(timestamp->getAs<std::string>("output_column"), "ts");
}

TEST(CastToValue, EverySavedFormAppliesLikeTheOriginal) {
  struct Case {
    TransformationPtr cast;
    std::string text;
    // Run on the original's output and on that of each rebuilt form, so both meet the same
    // expectation.
    std::function<void(const ColumnMap&)> expect;
  };
  const std::vector<Case> cases = {
      {std::make_shared<CastToValue<uint32_t>>("c", "out", 100), "42",
       [](const ColumnMap& out) {
         EXPECT_EQ(valuesOf<uint32_t>(out, "out"), std::vector<uint32_t>{42});
         EXPECT_EQ(out.getColumn("out")->dim(), 100u);
       }},
      {std::make_shared<CastToValue<uint32_t>>("c", "out", std::nullopt), "7",
       [](const ColumnMap& out) { EXPECT_EQ(out.getColumn("out")->dim(), std::nullopt); }},
      {std::make_shared<CastToValue<float>>("c", "out"), "2.5",
       [](const ColumnMap& out) {
         EXPECT_EQ(valuesOf<float>(out, "out"), std::vector<float>{2.5F});
       }},
      {std::make_shared<CastToValue<int64_t>>("c", "out", "%d.%m.%Y"), "02.01.1970",
       [](const ColumnMap& out) {
         // Day comes first in this format, so 02.01.1970 is 2 January, one day of 86400 seconds;
         // read month first it would be 31 days.
         EXPECT_EQ(valuesOf<int64_t>(out, "out"), std::vector<int64_t>{86400});
       }},
  };
  for (const auto& [cast, text, expect] : cases) {
    expect(cast->applyStateless(textsWithOther({text})));
    for (const auto& form : testing::rebuiltForms(cast, true)) {
      expect(form->applyStateless(textsWithOther({text})));
    }
    testing::expectDamagedBytesRaise(cast);
  }
}

TEST(CastToValue, BinaryBodiesAreTheFieldsInOrder) {
  // Two length-prefixed names: 8 + 1 bytes for c and 8 + 3 for out give 20, stated explicitly
  // because the literal contains zero bytes.
  const std::string columns("\x01\0\0\0\0\0\0\0c\x03\0\0\0\0\0\0\0out", 20);
  struct Case {
    TransformationPtr cast;
    std::string name;
    std::string body;
  };
  // After the names, an optional dimension is byte 0 plus eight bytes, or byte 1 alone when unset.
  // Decimals and timestamps carry that same byte 1, and a timestamp then adds its format as an
  // eight-byte length and the characters.
  const std::vector<Case> cases = {
      {std::make_shared<CastToValue<uint32_t>>("c", "out", 10), "kestrin::data::StringToToken",
       columns + std::string("\x00\x0a\0\0\0\0\0\0\0", 9)},
      {std::make_shared<CastToValue<uint32_t>>("c", "out", std::nullopt),
       "kestrin::data::StringToToken", columns + "\x01"},
      {std::make_shared<CastToValue<float>>("c", "out"), "kestrin::data::StringToDecimal",
       columns + "\x01"},
      {std::make_shared<CastToValue<int64_t>>("c", "out", "%Y"), "kestrin::data::StringToTimestamp",
       columns + std::string("\x01\x02\0\0\0\0\0\0\0%Y", 11)},
  };
  for (const auto& [cast, name, body] : cases) {
    const auto bytes = testing::binaryBytes(cast);
    EXPECT_NE(bytes.find(name), std::string::npos) << name;
    ASSERT_GE(bytes.size(), body.size());
    EXPECT_EQ(bytes.substr(bytes.size() - body.size()), body) << name;
    EXPECT_EQ(testing::pointerFromBinaryBytes<Transformation>(bytes)->serialize(),
              cast->serialize());
  }
}

}  // namespace
}  // namespace kestrin::data
