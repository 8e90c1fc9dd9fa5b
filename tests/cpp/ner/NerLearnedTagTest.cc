/*
 * Runs the checks that a learned tag applies to a sentence's candidate tags, and expects a token's
 * top tag to fall back to "O" when a check fails. Single tokens are checked first, for character
 * type and forbidden sizes, and then the run of neighbours still holding the tag, for length and
 * pattern. topTagsAfterChecks builds the candidates, applies the tag and reads back the top names,
 * so that tests compare plain string lists. Further tests cover constructor refusals, the archive
 * round trip and the definitions looked up by name.
 */
#include "ner/NerLearnedTag.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ExpectError.h"
#include "ner/TagFromName.h"

namespace kestrin::data::ner {
namespace {

using Tokens = std::vector<std::string>;
using testing::expectError;

// The pair a failed check writes over the top candidate. Its score is 1.0 whatever the rejected
// tag scored.
const std::pair<std::string, float> kOutside = {"O", 1.0F};

// Tags every token with `tag` except those marked "O" in `tags`, runs the
// tag's checks and returns the resulting top tags.
std::vector<std::string> topTagsAfterChecks(const NerTag& tag, const Tokens& tokens,
                                            const std::vector<std::string>& tags) {
  SentenceCandidates candidates;
  // Giving each token exactly one candidate keeps the front() call below valid, since no list is
  // empty.
  for (const auto& name : tags) {
    candidates.push_back({{name, 0.7F}});
  }
  tag.processTags(candidates, tokens);
  std::vector<std::string> top;
  for (const auto& list : candidates) {
    top.push_back(list.front().first);
  }
  return top;
}

TEST(NerLearnedTag, TokenAndRunChecks) {
  // Int wants a digit and no letters but the listed ones: "12x34" passes through 'x', "12a" fails
  // on its letter and "-" fails for lack of a digit.
  const NerLearnedTag int_x("T", NerSupportedType::Int, 1, {'x'}, {}, std::nullopt);
  // Alpha refuses digits that are not listed, so "a2b" passes and "a3b" fails. The non-ASCII bytes
  // of the third token do not count as digits.
  const NerLearnedTag alpha_2("T", NerSupportedType::Alpha, 1, {'2'}, {}, std::nullopt);
  // The set lists forbidden sizes, not permitted ones: "1234" loses the tag and "12345" keeps it.
  const NerLearnedTag int_sized("T", NerSupportedType::Int, 1, {}, {4}, std::nullopt);
  // A run shorter than two tokens is cleared, so a lone "T" becomes "O" while two adjacent ones
  // stay.
  const NerLearnedTag pairs("T", NerSupportedType::All, 2, {}, {}, std::nullopt);
  // The pattern has to cover the whole run, joined by spaces: "123", "45" becomes "123 45" and
  // passes, "123", "456" has a digit too many, and the single token "12345" has no space.
  const NerLearnedTag pattern("T", NerSupportedType::All, 1, {}, {}, R"(\d{3} \d{2})");
  // Sizes 1 to 3 are forbidden here, yet tokens of those sizes keep the tag: the size check does
  // not apply to the All type.
  const NerLearnedTag all_sized("T", NerSupportedType::All, 1, {}, {1, 2, 3}, std::nullopt);
  // The tag is held by reference, so a row must name a tag that outlives the loop, not a
  // temporary.
  struct Case {
    const NerTag& tag;
    Tokens tokens;
    std::vector<std::string> tags;
    std::vector<std::string> expected;
  };
  for (const auto& [tag, tokens, tags, expected] : std::vector<Case>{
           {int_x,
            {"12-34", "12x34", "12a", "-", ""},
            {"T", "T", "T", "T", "T"},
            {"T", "T", "O", "O", "O"}},
           {alpha_2, {"a2b", "a3b", "\xC3\xA9t\xC3\xA9"}, {"T", "T", "T"}, {"T", "O", "T"}},
           {int_sized, {"1234", "12345"}, {"T", "T"}, {"O", "T"}},
           {pairs, {"a", "b", "c"}, {"O", "T", "O"}, {"O", "O", "O"}},
           {pairs, {"a", "b", "c"}, {"O", "T", "T"}, {"O", "T", "T"}},
           {pattern, {"123", "45", "x"}, {"T", "T", "O"}, {"T", "T", "O"}},
           {pattern, {"123", "456"}, {"T", "T"}, {"O", "O"}},
           {pattern, {"12345"}, {"T"}, {"O"}},
           {all_sized, {"a", "bb", "ccc"}, {"T", "T", "T"}, {"T", "T", "T"}},
           {int_x, {"12", "1"}, {"O", "N"}, {"O", "N"}},
       }) {
    EXPECT_EQ(topTagsAfterChecks(tag, tokens, tags), expected) << ::testing::PrintToString(tokens);
  }
}

TEST(NerLearnedTag, OnlyTheTopPairChangesAndEmptyListsStay) {
  const NerLearnedTag tag("T", NerSupportedType::Int, 1, {}, {}, std::nullopt);
  // "abc" fails the Int check, so the first pair is replaced in place. The 0.4 pair is neither
  // removed nor merged, which leaves "O" in the list twice.
  SentenceCandidates candidates = {{{"T", 0.6F}, {"O", 0.4F}}, {}};
  tag.processTags(candidates, {"abc", "abc"});
  EXPECT_EQ(candidates, (SentenceCandidates{{kOutside, {"O", 0.4F}}, {}}));
}

TEST(NerLearnedTag, RefusesCandidatesAndTokensOfDifferentLengths) {
  const NerLearnedTag tag("T");
  SentenceCandidates candidates = {{{"T", 1.0F}}};
  expectError<std::invalid_argument>([&] { tag.processTags(candidates, {}); },
                                     "Size of tags and tokens should be the same.");
}

TEST(NerLearnedTag, SupportedTypeFromText) {
  // The text is matched case-sensitively and an unknown one falls back to All instead of throwing,
  // as "INT" shows.
  for (const auto& [text, expected] : std::vector<std::pair<std::string, NerSupportedType>>{
           {"int", NerSupportedType::Int},
           {"alpha", NerSupportedType::Alpha},
           {"all", NerSupportedType::All},
           {"INT", NerSupportedType::All},
       }) {
    EXPECT_EQ(NerLearnedTag("T", text, 1, {}, {}, std::nullopt).supportedType(), expected) << text;
  }
  // The pattern is compiled in the constructor, so a malformed one fails there and not at the
  // first sentence.
  EXPECT_THROW(NerLearnedTag("T", "all", 1, {}, {}, std::string("(")), std::regex_error);
}

// A pattern comes from caller or archive, and the run it is matched against
// from the sentence: neither may overflow the stack or take exponential time.
TEST(NerLearnedTag, PatternsAreBoundedAndMatchedWithoutBacktracking) {
  const NerLearnedTag digits("T", NerSupportedType::All, 1, {}, {}, "[0-9 ]*");
  // Joined with spaces, the run is about 120,000 characters long, so a matcher that recursed per
  // character would go that deep.
  const Tokens ones(60000, "1");
  EXPECT_EQ(topTagsAfterChecks(digits, ones, Tokens(ones.size(), "T")), Tokens(ones.size(), "T"));

  // With no 'b' to end on, a backtracking matcher would try exponentially many ways to split the
  // 40 letters between the two stars.
  const NerLearnedTag nested_stars("T", NerSupportedType::All, 1, {}, {}, "(a*)*b");
  EXPECT_EQ(topTagsAfterChecks(nested_stars, {std::string(40, 'a')}, {"T"}), Tokens{"O"});

  // The limit is inclusive: 4096 bytes are still accepted.
  EXPECT_NO_THROW(NerLearnedTag("T", "all", 1, {}, {}, std::string(4096, 'a')));
  expectError<std::invalid_argument>(
      [] { NerLearnedTag("T", "all", 1, {}, {}, std::string(50000, 'a')); },
      "Invalid parameter: validation_pattern must be at most 4096 bytes long.");
  // A back-reference needs the text captured earlier, which matching without backtracking does not
  // keep, so the pattern is refused at construction.
  EXPECT_THROW(NerLearnedTag("T", "all", 1, {}, {}, std::string("(a) \\1")), std::regex_error);
}

TEST(NerLearnedTag, ArchiveRoundTripKeepsTheChecks) {
  const NerLearnedTag tag("SSN", NerSupportedType::Int, 2, {'x', '-'}, {1, 6}, R"(\d+ \d+)");
  const NerTagPtr copy = NerTag::fromArchive(*tag.toArchive());
  const auto& learned = dynamic_cast<const NerLearnedTag&>(*copy);
  EXPECT_EQ(learned.tag(), "SSN");
  EXPECT_EQ(learned.supportedType(), NerSupportedType::Int);
  EXPECT_EQ(learned.consecutiveTagsRequired(), 2u);
  EXPECT_EQ(learned.specialCharacters(), (std::unordered_set<char>{'x', '-'}));
  EXPECT_EQ(learned.invalidSizes(), (std::unordered_set<uint32_t>{1, 6}));
  EXPECT_EQ(learned.validationPattern(), std::optional<std::string>(R"(\d+ \d+)"));
  EXPECT_TRUE(learned.equals(tag));
  EXPECT_EQ(learned.hash(), tag.hash());
  // The joined run "12 34 56" has three numbers where the pattern takes exactly two, so the whole
  // run is cleared.
  EXPECT_EQ(topTagsAfterChecks(learned, {"12", "34", "56"}, {"SSN", "SSN", "SSN"}),
            (std::vector<std::string>{"O", "O", "O"}));
  // "5" has the forbidden size 1 and drops out first. The run left is "12 34", which has the
  // required two tokens and matches, so token checks must come before run checks.
  EXPECT_EQ(topTagsAfterChecks(learned, {"12", "34", "5"}, {"SSN", "SSN", "SSN"}),
            (std::vector<std::string>{"SSN", "SSN", "O"}));
  EXPECT_EQ(topTagsAfterChecks(learned, {"12", "34", "z"}, {"SSN", "SSN", "O"}),
            (std::vector<std::string>{"SSN", "SSN", "O"}));

  // A missing pattern is archived by leaving the key out, and reading it back gives an empty
  // optional.
  const auto plain = NerLearnedTag("O").toArchive();
  EXPECT_FALSE(plain->contains("validation_pattern"));
  EXPECT_FALSE(dynamic_cast<const NerLearnedTag&>(*NerTag::fromArchive(*plain))
                   .validationPattern()
                   .has_value());
}

TEST(NerLearnedTag, UnknownArchiveKind) {
  auto map = ar::Map::make();
  map->set("type", ar::u64(1));
  expectError<std::runtime_error>([&] { NerTag::fromArchive(*map); }, "Unknown Tag Type 1 found.");
}

TEST(TagFromName, BuiltInDefinitions) {
  const auto ssn = std::dynamic_pointer_cast<NerLearnedTag>(getLearnedTagFromName("SSN"));
  // ASSERT, not EXPECT: the lines below dereference the pointer, which is null if the cast fails.
  ASSERT_TRUE(ssn);
  EXPECT_EQ(ssn->supportedType(), NerSupportedType::Int);
  EXPECT_EQ(ssn->invalidSizes(), (std::unordered_set<uint32_t>{1, 6, 8}));
  ASSERT_TRUE(ssn->validationPattern());
  EXPECT_EQ(ssn->validationPattern()->size(), 50u);
  EXPECT_EQ(topTagsAfterChecks(*ssn, {"123-45-6789"}, {"SSN"}), std::vector<std::string>{"SSN"});
  // Nine digits are not among the forbidden sizes 1, 6 and 8, so it is the pattern that refuses
  // the token, for want of separators.
  EXPECT_EQ(topTagsAfterChecks(*ssn, {"123456789"}, {"SSN"}), std::vector<std::string>{"O"});

  const NerTagPtr name = getLearnedTagFromName("NAME");
  EXPECT_EQ(topTagsAfterChecks(*name, {"a", "john", "b"}, {"O", "NAME", "O"}),
            (std::vector<std::string>{"O", "O", "O"}));
  EXPECT_EQ(topTagsAfterChecks(*name, {"john", "smith"}, {"NAME", "NAME"}),
            (std::vector<std::string>{"NAME", "NAME"}));
  // "j0hn" falls to its digit. "smith" is valid by itself but is then a run of one, too short for
  // NAME.
  EXPECT_EQ(topTagsAfterChecks(*name, {"j0hn", "smith"}, {"NAME", "NAME"}),
            (std::vector<std::string>{"O", "O"}));

  const NerTagPtr location = getLearnedTagFromName("LOCATION");
  EXPECT_EQ(topTagsAfterChecks(*location, {"a", "b"}, {"LOCATION", "LOCATION"}),
            (std::vector<std::string>{"O", "O"}));

  // Names without a built-in definition, including the lower-case "ssn", yield a tag with default
  // checks instead of an error.
  for (const std::string plain : {"ssn", "", "EMAIL"}) {
    const auto tag = std::dynamic_pointer_cast<NerLearnedTag>(getLearnedTagFromName(plain));
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->tag(), plain);
    EXPECT_EQ(tag->supportedType(), NerSupportedType::All);
    EXPECT_EQ(tag->consecutiveTagsRequired(), 1u);
    EXPECT_FALSE(tag->validationPattern());
  }
}

}  // namespace
}  // namespace kestrin::data::ner
