/*
 * Joins string columns row by row with StringConcat over one small table and compares the joined
 * column. Empty strings in the table show that separators depend on the number of columns and not
 * on their contents. Other tests cover sharing a single input column, refusing missing or
 * non-string columns, and rebuilding from an archive tree.
 */
#include "data/transformations/text/StringConcat.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "data/columns/ValueColumn.h"

namespace kestrin::data {
namespace {

using testing::expectError;
using testing::valuesOf;
using Texts = std::vector<std::string>;

// Row 1 has no title and row 2 no body, which exercises empty values on both sides of a separator.
// The numeric "id" column serves the refusal test.
ColumnMap titledRows() {
  return ColumnMap({{"title", ValueColumn<std::string>::make({"Red", "", "Blue"})},
                    {"body", ValueColumn<std::string>::make({"apple", "pear", ""})},
                    {"tag", ValueColumn<std::string>::make({"x", "y", "z"})},
                    {"id", ValueColumn<uint32_t>::make({1, 2, 3})}});
}

TEST(StringConcat, JoinsRowsWithTheSeparatorBetweenValuesOnly) {
  struct Case {
    Texts inputs;
    std::string separator;
    Texts expected;
  };
  // An empty value still gets its separator: row 1 of the first case is "" + " " + "pear". A
  // column may be named twice, and with no inputs the output still has one empty string for each
  // of the three rows.
  const std::vector<Case> cases = {
      {{"title", "body"}, " ", {"Red apple", " pear", "Blue "}},
      {{"body", "title", "tag"}, ". ", {"apple. Red. x", "pear. . y", ". Blue. z"}},
      {{"title", "title"}, "", {"RedRed", "", "BlueBlue"}},
      {{}, "-", {"", "", ""}},
  };
  for (const auto& [inputs, separator, expected] : cases) {
    auto out = StringConcat(inputs, "joined", separator).applyStateless(titledRows());
    EXPECT_EQ(valuesOf<std::string>(out, "joined"), expected) << separator;
    EXPECT_EQ(valuesOf<uint32_t>(out, "id"), (std::vector<uint32_t>{1, 2, 3}));
  }
}

TEST(StringConcat, SharesASingleInputColumnAndReplacesTheOutput) {
  const auto input = titledRows();
  auto out = StringConcat({"body"}, "tag", "ignored").applyStateless(input);
  // Comparing the column pointers shows that a single input is shared, not copied. Nothing is
  // joined, so the separator has no effect.
  EXPECT_EQ(out.getColumn("tag"), input.getColumn("body"));
  EXPECT_EQ(valuesOf<std::string>(out, "tag"), (Texts{"apple", "pear", ""}));

  // The old "title" is read as an input before the result replaces it. The values "x", "y" and "z"
  // also show that the first call left the tags in the input map alone.
  auto joined = StringConcat({"title", "tag"}, "title", "+").applyStateless(input);
  EXPECT_EQ(valuesOf<std::string>(joined, "title"), (Texts{"Red+x", "+y", "Blue+z"}));
}

TEST(StringConcat, RefusesMissingAndNonStringColumns) {
  // The lone "id" has nothing to be joined with, yet its type must be checked all the same.
  for (const Texts& inputs : {Texts{"id"}, Texts{"title", "id"}}) {
    expectError<std::invalid_argument>(
        [&] { StringConcat(inputs, "out", " ").applyStateless(titledRows()); },
        "Column 'id' cannot be converted to ValueColumn.");
  }
  EXPECT_THROW(StringConcat({"title", "nothing"}, "out", " ").applyStateless(titledRows()),
               std::invalid_argument);
}

TEST(StringConcat, ComesBackFromItsArchiveTree) {
  const StringConcat concat({"body", "title"}, "joined", " | ");
  auto tree = concat.toArchive();
  EXPECT_EQ(tree->getAs<std::string>("type"), "string_concat");
  EXPECT_EQ(tree->getAs<Texts>("input_columns"), (Texts{"body", "title"}));
  EXPECT_EQ(tree->getAs<std::string>("output_column"), "joined");
  EXPECT_EQ(tree->getAs<std::string>("separator"), " | ");

  auto rebuilt = Transformation::deserialize(concat.serialize());
  ASSERT_NE(std::dynamic_pointer_cast<StringConcat>(rebuilt), nullptr);
  EXPECT_EQ(valuesOf<std::string>(rebuilt->applyStateless(titledRows()), "joined"),
            (Texts{"apple | Red", "pear | ", " | Blue"}));

  // Holds the other entries but no separator, which must raise an error rather than read as an
  // empty separator.
  auto partial = ar::Map::make();
  partial->set("type", ar::str("string_concat"));
  partial->set("input_columns", tree->get("input_columns"));
  partial->set("output_column", tree->get("output_column"));
  expectError<std::out_of_range>([&] { Transformation::fromArchive(*partial); },
                                 "Map contains no value for key 'separator'.");
}

}  // namespace
}  // namespace kestrin::data
