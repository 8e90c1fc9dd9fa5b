/*
 * Splits text into words at whitespace and records where each word begins and ends, either by
 * bytes or by Unicode code points. The two modes differ both in what counts as whitespace and in
 * the unit of the offsets, so the case table runs some texts under both. A second test rebuilds
 * the transformation from saved forms and checks which mode applies when the tree does not name
 * one.
 */
#include "data/transformations/text/StringSplitOnWhiteSpace.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "data/SavedForms.h"
#include "data/columns/ValueColumn.h"
#include "data/state/State.h"
#include "data/transformations/ExplanationMap.h"

namespace kestrin::data {
namespace {

using testing::arrayRows;
using Words = std::vector<std::string>;
using Spans = StringSplitOnWhiteSpace::Spans;

TEST(StringSplitOnWhiteSpace, SplitsBytesOrCodePoints) {
  struct Case {
    std::string text;
    bool as_unicode;
    Words words;
    Spans spans;
  };
  // Spans run from the first position to one past the last: "hello" after two spaces is {2, 7}.
  // With an accented e it takes 6 bytes but 5 code points, so its span ends at 6 or at 5. A
  // vertical tab separates words in byte mode only, a no-break space (\xc2\xa0) in Unicode mode
  // only. Text that is not valid UTF-8 gives no words in Unicode mode, not even "ok". Literals are
  // broken before "b" because the hex escape would otherwise take it as another digit.
  const std::vector<Case> cases = {
      {"  hello   world ", false, {"hello", "world"}, {{2, 7}, {10, 15}}},
      {"a\vb\fc", false, {"a", "b", "c"}, {{0, 1}, {2, 3}, {4, 5}}},
      {" \t\r\n ", false, {}, {}},
      {"", false, {}, {}},
      {"h\xc3\xa9llo w\xc3\xb6rld", false, {"h\xc3\xa9llo", "w\xc3\xb6rld"}, {{0, 6}, {7, 13}}},
      {"a\xc2\xa0"
       "b",
       false,
       {"a\xc2\xa0"
        "b"},
       {{0, 4}}},
      {"a\xc2\xa0"
       "b",
       true,
       {"a", "b"},
       {{0, 1}, {2, 3}}},
      {"h\xc3\xa9llo w\xc3\xb6rld", true, {"h\xc3\xa9llo", "w\xc3\xb6rld"}, {{0, 5}, {6, 11}}},
      {"a\vb", true, {"a\vb"}, {{0, 3}}},
      {"x\xe3\x80\x80y\tz", true, {"x", "y", "z"}, {{0, 1}, {2, 3}, {4, 5}}},
      {"ok \xff bad", true, {}, {}},
      {"   ", true, {}, {}},
  };
  for (const auto& [text, as_unicode, words, spans] : cases) {
    const StringSplitOnWhiteSpace split("text", "words", as_unicode);
    // The second row shows that a text without words, or one that cannot be decoded, does not
    // disturb the row after it.
    auto out =
        split.applyStateless(ColumnMap({{"text", ValueColumn<std::string>::make({text, "next"})}}));
    EXPECT_EQ(arrayRows<std::string>(out, "words"), (std::vector<Words>{words, {"next"}})) << text;
    const auto offsets = out.getArrayColumn<std::pair<size_t, size_t>>("words_offsets");
    EXPECT_EQ(Spans(offsets->row(0).begin(), offsets->row(0).end()), spans) << text;
    EXPECT_EQ(out.getColumn("words")->dim(), std::nullopt);
    EXPECT_TRUE(out.containsColumn("text"));
  }
}

TEST(StringSplitOnWhiteSpace, ReadsBackFromItsTreeAndHasNoExplanations) {
  const auto split = std::make_shared<StringSplitOnWhiteSpace>("text", "words", true);
  auto tree = split->toArchive();
  EXPECT_EQ(tree->getAs<std::string>("type"), "string_split_whitespace");
  EXPECT_TRUE(tree->getAs<bool>("as_unicode"));
  const ColumnMap input({{"text", ValueColumn<std::string>::make({"a\xc2\xa0"
                                                                  "b"})}});
  for (const auto& form : testing::rebuiltForms(split, false)) {
    EXPECT_EQ(arrayRows<std::string>(form->applyStateless(input), "words"),
              (std::vector<Words>{{"a", "b"}}));
  }

  // Without "as_unicode" the tree reads as byte mode, so the no-break space stays inside a single
  // word.
  auto without_flag = ar::Map::make();
  without_flag->set("type", ar::str("string_split_whitespace"));
  without_flag->set("input_column", ar::str("text"));
  without_flag->set("output_column", ar::str("words"));
  EXPECT_EQ(arrayRows<std::string>(
                Transformation::fromArchive(*without_flag)->applyStateless(input), "words"),
            (std::vector<Words>{{"a\xc2\xa0"
                                 "b"}}));

  State state;
  ExplanationMap explanations(input);
  testing::expectError<std::runtime_error>(
      [&] { split->buildExplanationMap(input, state, explanations); },
      "RCA is not supported for this transformation.");
}

}  // namespace
}  // namespace kestrin::data
