/*
 * Tests the transformation that turns rows of tokens into one row per token, with the next and the
 * previous token in columns of their own. If both a target column and a tag map are given, a label
 * column is added. The tests build small column maps, apply the transformation and compare whole
 * columns. The last one saves and reloads it with each combination of the two optional settings,
 * since both must survive for labelling to work.
 */
#include "ner/features/NerTokenFromStringArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "data/columns/ArrayColumn.h"

namespace kestrin::data {
namespace {

using testing::expectError;
using testing::valuesOf;
using Rows = std::vector<std::vector<std::string>>;
using Strings = std::vector<std::string>;
using TagMap = std::unordered_map<std::string, uint32_t>;

// The column names come in the order source, token, next, previous; all four are strings, so the
// compiler would not notice a swap.
NerTokenFromStringArray expansion(std::optional<std::string> target = std::nullopt,
                                  std::optional<TagMap> tag_to_label = std::nullopt) {
  return NerTokenFromStringArray("sentence", "token", "next", "previous", std::move(target),
                                 std::move(tag_to_label));
}

// The tags column is added only when tags are given, so the same helper serves inputs with and
// without labels.
ColumnMap sentences(Rows tokens, std::optional<Rows> tags = std::nullopt) {
  ColumnMap::NamedColumns columns;
  columns.emplace("sentence", ArrayColumn<std::string>::make(std::move(tokens)));
  if (tags) {
    columns.emplace("tags", ArrayColumn<std::string>::make(std::move(*tags)));
  }
  return ColumnMap(std::move(columns));
}

TEST(NerTokenFromStringArray, GivesEachTokenWithItsNeighbours) {
  // Empty rows give no output, so four rows with one, zero, three and zero tokens make 4 rows.
  // Neighbours stop at the sentence edge: after "7" comes the filler "198", not the "1" of a later
  // row. "2 3" stays one token despite its space.
  const ColumnMap result =
      expansion().applyStateless(sentences({{"7"}, {}, {"1", "2 3", "4"}, {}}));
  EXPECT_EQ(result.numRows(), 4u);
  EXPECT_EQ(valuesOf<std::string>(result, "token"), (Strings{"7", "1", "2 3", "4"}));
  EXPECT_EQ(valuesOf<std::string>(result, "next"), (Strings{"198", "2 3", "4", "198"}));
  EXPECT_EQ(valuesOf<std::string>(result, "previous"), (Strings{"198", "198", "1", "2 3"}));
}

TEST(NerTokenFromStringArray, KeepsOnlyItsOwnColumns) {
  // The input holds "sentence" and "tags", and neither is carried over to the result.
  const ColumnMap result =
      expansion("tags").applyStateless(sentences({{"1", "2"}}, Rows{{"B", "O"}}));
  auto names = result.columns();
  // Sorted first, so the check does not depend on the order in which the map lists its columns.
  std::sort(names.begin(), names.end());
  // A target without a map yields no label column.
  EXPECT_EQ(names, (Strings{"next", "previous", "token"}));
}

// The first row has a tag but no token. Such a tag is not read, and the label column exists even
// with no rows.
TEST(NerTokenFromStringArray, AllEmptySentencesGiveEmptyColumns) {
  const ColumnMap result =
      expansion("tags", TagMap{{"O", 0}}).applyStateless(sentences({{}, {}}, Rows{{"O"}, {}}));
  EXPECT_EQ(result.numRows(), 0u);
  EXPECT_TRUE(result.containsColumn("tags"));
}

TEST(NerTokenFromStringArray, LabelsTagsWithTheMapsDimension) {
  struct Case {
    TagMap tag_to_label;
    Rows tags;
    std::vector<uint32_t> labels;
    size_t dim;
  };
  // The dimension is the largest label plus one, not the number of tags: labels 0 and 7 give 8. In
  // the second case "extra" has no token beside it, so it is not looked up even though the map
  // lacks it.
  const std::vector<Case> cases = {
      {{{"B", 0}, {"I", 1}, {"O", 2}}, {{"B", "I"}, {"O"}}, {0, 1, 2}, 3},
      {{{"O", 0}, {"X", 7}}, {{"X", "O", "extra"}, {"X"}}, {7, 0, 7}, 8},
  };
  for (const auto& c : cases) {
    const ColumnMap result =
        expansion("tags", c.tag_to_label).applyStateless(sentences({{"1", "2"}, {"3"}}, c.tags));
    EXPECT_EQ(valuesOf<uint32_t>(result, "tags"), c.labels);
    EXPECT_EQ(result.getColumn("tags")->dim(), c.dim);
  }
}

TEST(NerTokenFromStringArray, RefusesMissingOrUnknownTags) {
  // Both failures below are out_of_range errors, so the messages are what tells them apart.
  const auto labelled = expansion("tags", TagMap{{"O", 0}, {"B", 1}});
  expectError<std::out_of_range>(
      [&] {
        // Three tokens with two tags: the first two are labelled, and reading the tag at index 2
        // fails in the row itself.
        labelled.applyStateless(sentences({{"1", "2", "3"}}, Rows{{"O", "B"}}));
      },
      "Cannot access element 2 of Rowreference of length 2.");
  expectError<std::out_of_range>(
      [&] {
        // The unknown tag is in the second row, and the message names the tag but not the row.
        labelled.applyStateless(sentences({{"1"}, {"2"}}, Rows{{"O"}, {"Q"}}));
      },
      "String not found in label map: Q");
}

// The factory reads the tree back with the map, so a loaded transformation
// labels tokens as the saved one did.
TEST(NerTokenFromStringArray, ArchiveIsReadBackByTheFactory) {
  struct Case {
    std::optional<std::string> target;
    std::optional<TagMap> tag_to_label;
    // Five keys are stored in any case: the type and four column names. The target and the map add
    // one each when set, which gives 5, 6, 6 and 7.
    size_t keys;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt, 5},
                                         {"tags", std::nullopt, 6},
                                         {std::nullopt, TagMap{{"O", 0}}, 6},
                                         {"tags", TagMap{{"O", 0}, {"NAME", 3}}, 7}}) {
    const auto saved = expansion(c.target, c.tag_to_label);
    const ar::ArchivePtr archive = saved.toArchive();
    EXPECT_EQ(archive->getAs<std::string>("type"), "ner_token_from_string_array");
    EXPECT_EQ(archive->getAs<std::string>("source_column"), "sentence");
    EXPECT_EQ(archive->getAs<std::string>("token_column"), "token");
    EXPECT_EQ(archive->getAs<std::string>("token_next_column"), "next");
    EXPECT_EQ(archive->getAs<std::string>("token_previous_column"), "previous");
    // An optional setting that was not given must read back as nothing, not as an empty value.
    EXPECT_EQ(archive->getOpt<std::string>("target_column"), c.target);
    EXPECT_EQ(archive->getOpt<TagMap>("tag_to_label"), c.tag_to_label);
    EXPECT_EQ(archive->map().size(), c.keys);

    // Goes through bytes and the base class, so the stored type has to lead back to this class;
    // the cast below checks that it did.
    const auto loaded = Transformation::deserialize(saved.serialize());
    ASSERT_TRUE(std::dynamic_pointer_cast<NerTokenFromStringArray>(loaded));
    EXPECT_EQ(loaded->toArchive()->getOpt<TagMap>("tag_to_label"), c.tag_to_label);
    const Rows tokens = {{"a", "b"}, {"c"}};
    const Rows tags = {{"O", "NAME"}, {"O"}};
    // Builds a new input for each call, with a tags column only when the transformation has a
    // target.
    const auto input = [&] {
      return sentences(tokens, c.target ? std::optional(tags) : std::nullopt);
    };
    const ColumnMap expected = saved.applyStateless(input());
    const ColumnMap actual = loaded->applyStateless(input());
    EXPECT_EQ(actual.columns().size(), expected.columns().size());
    EXPECT_EQ(valuesOf<std::string>(actual, "next"), valuesOf<std::string>(expected, "next"));
    if (c.target && c.tag_to_label) {
      // With O as 0 and NAME as 3, the tags O, NAME, O become 0, 3, 0, and the dimension is 3 + 1
      // = 4.
      EXPECT_EQ(valuesOf<uint32_t>(actual, "tags"), (std::vector<uint32_t>{0, 3, 0}));
      EXPECT_EQ(actual.getColumn("tags")->dim(), std::optional<size_t>(4));
    }
  }
}

}  // namespace
}  // namespace kestrin::data
