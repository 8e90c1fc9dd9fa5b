/*
 * Exercises the cast that cuts a text column at a one-character delimiter and turns the pieces
 * into arrays of tokens, decimals or strings. Small text columns go through applyStateless, and
 * rows, dimensions and error texts are compared with exact values. Further tests follow the same
 * casts through explanations, archive trees and binary bytes; the string variant has an archive
 * form but raises when written as binary.
 */
#include "data/transformations/casts/CastToArray.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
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

using testing::arrayRows;
using testing::expectError;
using Strings = std::vector<std::string>;

ColumnMap texts(Strings rows) {
  return ColumnMap({{"c", ValueColumn<std::string>::make(std::move(rows))}});
}

TEST(CastToArray, CutsAtTheDelimiterWithoutEmptyPieces) {
  // Empty pieces vanish before parsing, so '1,,2,' gives 1 and 2 and ',,' gives an empty row. The
  // float parser reads hexadecimal and stops at trailing text: 0x1A is 26 and 2.5kg is 2.5.
  auto decimals = CastToArray<float>("c", "d", ',', std::nullopt)
                      .applyStateless(texts({"1,,2,", "", ",,", "0x1A,2.5kg"}));
  EXPECT_EQ(arrayRows<float>(decimals, "d"),
            (std::vector<std::vector<float>>{{1.0F, 2.0F}, {}, {}, {26.0F, 2.5F}}));

  auto strings =
      CastToArray<std::string>("c", "s", ' ', 5).applyStateless(texts({"  a  b ", "one"}));
  EXPECT_EQ(arrayRows<std::string>(strings, "s"), (std::vector<Strings>{{"a", "b"}, {"one"}}));
  // A string column records its dimension without holding rows to it.
  EXPECT_EQ(strings.getColumn("s")->dim(), 5u);

  auto tokens = CastToArray<uint32_t>("c", "c", ' ', 10).applyStateless(texts({"4 9", " 0 "}));
  EXPECT_EQ(arrayRows<uint32_t>(tokens, "c"), (std::vector<std::vector<uint32_t>>{{4, 9}, {0}}));
  EXPECT_EQ(tokens.getColumn("c")->dim(), 10u);
}

TEST(CastToArray, FailsARowWithAnyBadPieceQuotingTheWholeRow) {
  struct Case {
    std::function<void()> cast;
    std::string message;
  };
  // One bad piece fails the row, and the message quotes the row rather than the piece. Token
  // indices must stay below the dimension, so 10 is refused at dimension 10. In the last case
  // '1,,2,' keeps two values and the empty row none, against a required three.
  const std::vector<Case> cases = {
      {[] { CastToArray<uint32_t>("c", "t", ',', std::nullopt).applyStateless(texts({"1,-1"})); },
       "Invalid row '1,-1' in column 'c'. Cannot cast '1,-1' to u32 array"},
      {[] { CastToArray<uint32_t>("c", "t", ',', std::nullopt).applyStateless(texts({"2,x,3"})); },
       "Invalid row '2,x,3' in column 'c'. Cannot cast '2,x,3' to u32 array"},
      {[] { CastToArray<float>("c", "t", ';', std::nullopt).applyStateless(texts({"1;y"})); },
       "Invalid row '1;y' in column 'c'. Cannot cast '1;y' to f32 array"},
      {[] { CastToArray<uint32_t>("c", "t", ' ', 10).applyStateless(texts({"3 10"})); },
       "Invalid index 10 for TokenArrayColumn with dimension 10."},
      {[] {
         CastToArray<float>("c", "t", ',', 3).applyStateless(texts({"1,,2,", ""}));
       },
       "Not all rows in DecimalArray column match provided dimension."},
  };
  for (const auto& [cast, message] : cases) {
    expectError<std::invalid_argument>(cast, message);
  }
}

TEST(CastToArray, ExplainsEveryPiece) {
  State state;
  auto row = texts({"4 9"});
  ExplanationMap explanations(row);
  // The source text gets its own explanation S first, because the explanation of a piece ends in
  // that of the column it came from. Tokens are then looked up by value, decimals by position and
  // strings by their text.
  explanations.storeString("c", "4 9", "S");
  CastToArray<uint32_t>("c", "t", ' ', std::nullopt).buildExplanationMap(row, state, explanations);
  EXPECT_EQ(explanations.explain("t", 4), "token 4 from S");
  EXPECT_EQ(explanations.explain("t", 9), "token 9 from S");

  CastToArray<float>("c", "d", ' ', std::nullopt).buildExplanationMap(row, state, explanations);
  EXPECT_EQ(explanations.explain("d", 0), "decimal 4 from S");
  EXPECT_EQ(explanations.explain("d", 1), "decimal 9 from S");

  CastToArray<std::string>("c", "s", ' ', std::nullopt)
      .buildExplanationMap(row, state, explanations);
  EXPECT_EQ(explanations.explainString("s", "9"), "token 9 from S");
}

TEST(CastToArray, SavedFormsKeepTheDelimiterAndTheDim) {
  auto tree = CastToArray<uint32_t>("c", "t", ';', std::nullopt).toArchive();
  EXPECT_EQ(tree->getAs<std::string>("type"), "cast_to_array_u32");
  EXPECT_EQ(tree->getAs<char>("delimiter"), ';');
  EXPECT_FALSE(tree->contains("dim"));
  EXPECT_EQ(CastToArray<float>("c", "t", ';', 2).toArchive()->getAs<std::string>("type"),
            "cast_to_array_f32");
  EXPECT_EQ(CastToArray<std::string>("c", "t", ';', 2).toArchive()->getAs<uint64_t>("dim"), 2u);

  // The flag tells rebuiltForms whether the cast has a binary form, which the string variant
  // lacks.
  const std::vector<std::pair<TransformationPtr, bool>> casts = {
      {std::make_shared<CastToArray<uint32_t>>("c", "out", ';', 50), true},
      {std::make_shared<CastToArray<float>>("c", "out", ';', std::nullopt), true},
      {std::make_shared<CastToArray<std::string>>("c", "out", ';', 7), false},
  };
  for (const auto& [cast, binary] : casts) {
    const auto expected = cast->applyStateless(texts({"1;2", "3"}));
    for (const auto& form : testing::rebuiltForms(cast, binary)) {
      const auto out = form->applyStateless(texts({"1;2", "3"}));
      EXPECT_EQ(out.getColumn("out")->dim(), expected.getColumn("out")->dim());
      EXPECT_EQ(out.getColumn("out")->numRows(), 2u);
    }
  }
  const auto forms = testing::rebuiltForms(casts[0].first, true);
  EXPECT_EQ(arrayRows<uint32_t>(forms.back()->applyStateless(texts({"1;2"})), "out"),
            (std::vector<std::vector<uint32_t>>{{1, 2}}));
}

TEST(CastToArray, BinaryBodiesAreTheFieldsInOrder) {
  // A text is stored as an eight-byte length, low byte first, followed by its characters: 8 + 1
  // for c, 8 + 3 for out and 1 for the delimiter make 21. The explicit size matters because the
  // literal contains zero bytes, where a plain C string would end.
  const std::string fields("\x01\0\0\0\0\0\0\0c\x03\0\0\0\0\0\0\0out;", 21);
  // After the shared fields comes the optional dimension: byte 0 and an eight-byte value when set,
  // a lone byte 1 when absent.
  const std::vector<std::tuple<TransformationPtr, std::string, std::string>> cases = {
      {std::make_shared<CastToArray<uint32_t>>("c", "out", ';', 3),
       "kestrin::data::StringToTokenArray", fields + std::string("\x00\x03\0\0\0\0\0\0\0", 9)},
      {std::make_shared<CastToArray<float>>("c", "out", ';', std::nullopt),
       "kestrin::data::StringToDecimalArray", fields + "\x01"},
  };
  for (const auto& [cast, name, body] : cases) {
    const auto bytes = testing::binaryBytes(cast);
    EXPECT_NE(bytes.find(name), std::string::npos);
    // Without this guard a short string would make the subtraction below wrap around.
    ASSERT_GE(bytes.size(), body.size());
    EXPECT_EQ(bytes.substr(bytes.size() - body.size()), body);
    testing::expectDamagedBytesRaise(cast);
  }
  EXPECT_ANY_THROW(testing::binaryBytes(TransformationPtr(
      std::make_shared<CastToArray<std::string>>("c", "out", ';', std::nullopt))));
}

}  // namespace
}  // namespace kestrin::data
