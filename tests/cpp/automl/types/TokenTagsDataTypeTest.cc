/*
 * Pins down how the token tag type is built, cast and archived. Tags arrive as plain strings or as
 * learned NER tags, and one name lookup serves both kinds. Each test builds its own objects, so
 * the tests can run in any order.
 */
#include "automl/types/TokenTagsDataType.h"

#include <gtest/gtest.h>

#include <cereal/types/memory.hpp>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/BinaryArchives.h"
#include "automl/types/DataTypes.h"
#include "common/ExpectError.h"

namespace kestrin::automl {
namespace {

using testing::expectError;

TEST(TokenTagsDataTypeTest, RefusesTagsWithSpaces) {
  struct Case {
    std::vector<TokenTag> tags;
    std::string default_tag;
    std::string refused;
  };
  // Where two tags are given, the offending one comes second, so the check must go past a good
  // first tag.
  const std::vector<Case> cases = {
      {{"PER", "NEW YORK"}, "O", "NEW YORK"},
      {{data::ner::NerLearnedTag("LOC"), data::ner::NerLearnedTag("BIG CITY")}, "O", "BIG CITY"},
      // The default tag is checked before any tag.
      {{"A B"}, "NO TAG", "NO TAG"},
  };
  for (const Case& c : cases) {
    expectError<std::invalid_argument>(
        [&] { TokenTagsDataType(c.tags, c.default_tag); },
        "Tags with spaces are not allowed. Found tag: '" + c.refused + "'");
  }
}

TEST(TokenTagsDataTypeTest, AcceptsSingleWordsAndTabs) {
  // Only the space is refused: "a\tb" holds a tab and stays one tag.
  TokenTagsDataType type({"PER", data::ner::NerLearnedTag("LOC"), "a\tb"}, "O");
  ASSERT_EQ(type.tags().size(), 3);
  EXPECT_EQ(TokenTagsDataType::tagName(type.tags()[1]), "LOC");
  EXPECT_EQ(TokenTagsDataType::tagName(type.tags()[2]), "a\tb");
  EXPECT_EQ(type.defaultTag(), "O");
  EXPECT_EQ(type.typeName(), "token_tags");
  EXPECT_EQ(type.toString(), R"({"type": "token tags"})");
}

TEST(TokenTagsDataTypeTest, DowncastsAndHasNoBinaryForm) {
  DataTypePtr type = std::make_shared<TokenTagsDataType>(std::vector<TokenTag>{"PER"}, "O");
  // Comparing raw pointers shows that the cast returns the same object and not a copy.
  EXPECT_EQ(asTokenTags(type).get(), type.get());
  EXPECT_EQ(asTokenTags(std::make_shared<DateDataType>()), nullptr);
  EXPECT_EQ(asTokenTags(nullptr), nullptr);

  std::stringstream bytes;
  ar::BinaryOutputArchive archive(bytes);
  EXPECT_THROW(archive(type), cereal::Exception);
}

}  // namespace
}  // namespace kestrin::automl
