/*
 * Tests the transformation that turns rows of tokens into one feature line per token, with a label
 * beside it when a target column is set. A TagTracker turns tags into labels and, when made with
 * bins, counts tokens with their tags and appends ratio words to the lines. It is shared by
 * pointer, so counts made by one transformation are seen by others and by the test itself. Lines
 * made with a target column depend on rand(), so tests either check only their ends or count how
 * many lost their own words.
 */
#include "ner/features/NerTokenizerUnigram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "data/columns/ArrayColumn.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"
#include "ner/NerUtils.h"
#include "ner/TagFromName.h"
#include "utils/random/GlobalRandom.h"

namespace kestrin::data {
namespace {

using testing::expectError;
using testing::valuesOf;
using Rows = std::vector<std::vector<std::string>>;
using ner::utils::TagTracker;

// O gets label 0 and NAME label 1, by their order in the list. EMAIL is no label of its own: its
// tokens are labelled 0 but may still be counted.
std::shared_ptr<TagTracker> tracker(std::optional<uint32_t> bins = std::nullopt) {
  return std::make_shared<TagTracker>(
      std::vector<ner::NerTagPtr>{ner::getLearnedTagFromName("O"),
                                  ner::getLearnedTagFromName("NAME")},
      std::unordered_set<std::string>{"EMAIL"}, bins);
}

// One window and all hints switched on. The tracker may be null, which works as long as no target
// is set.
NerTokenizerUnigram unigram(std::optional<std::string> target, std::shared_ptr<TagTracker> tags) {
  return NerTokenizerUnigram(
      "tokens", "features", std::move(target), 1, {dataset::NaiveSplitTokenizer::make()},
      FeatureEnhancementConfig(true, true, true, true, true, true, true), std::move(tags));
}

ColumnMap sentences(Rows tokens, std::optional<Rows> tags = std::nullopt) {
  ColumnMap::NamedColumns columns;
  columns.emplace("tokens", ArrayColumn<std::string>::make(std::move(tokens)));
  if (tags) {
    columns.emplace("tags", ArrayColumn<std::string>::make(std::move(*tags)));
  }
  // The row count is read from the finished column because `tokens` has been moved from by now.
  // "other" is there to show that unrelated columns are not passed on.
  columns.emplace("other", ArrayColumn<std::string>::make(Rows(columns.at("tokens")->numRows())));
  return ColumnMap(std::move(columns));
}

TEST(NerTokenizerUnigram, InferenceGivesOnlyFeatureLines) {
  const auto transformation = unigram(std::nullopt, nullptr);
  // The empty row adds no line, and windows do not cross rows: "lives" has no next word although
  // "in" follows in a later row.
  const ColumnMap result =
      transformation.applyStateless(sentences({{"John", "lives"}, {}, {"in", "NY"}}));
  EXPECT_EQ(result.columns(), std::vector<std::string>{"features"});
  EXPECT_EQ(
      valuesOf<std::string>(result, "features"),
      (std::vector<std::string>{
          "t_John np_0_lives   NEXT_LOWER CONTAINS_LOCATION_WORDS  4_ALPHA 0_DIGIT 0_PUNCT",
          "t_lives pp_0_john   PREVIOUS_UPPER CONTAINS_LOCATION_WORDS  5_ALPHA 0_DIGIT 0_PUNCT",
          "t_in np_0_ny   NEXT_UPPER  2_ALPHA 0_DIGIT 0_PUNCT",
          "t_NY pp_0_in   IS_CAPS_LOCK PREVIOUS_LOWER  2_ALPHA 0_DIGIT 0_PUNCT"}));
}

TEST(NerTokenizerUnigram, LabelsAndCounterWords) {
  const auto tags = tracker(4);
  const auto transformation = unigram("tags", tags);
  // The empty sentence has a tag and is still accepted. "John" and "jOhn" are counted as the same
  // token.
  const ColumnMap result = transformation.applyStateless(sentences(
      {{"John", "Smith", "mailed"}, {}, {"jOhn"}}, Rows{{"NAME", "NAME", "EMAIL"}, {"O"}, {"O"}}));
  EXPECT_EQ(valuesOf<uint32_t>(result, "tags"), (std::vector<uint32_t>{1, 1, 0, 0}));
  EXPECT_EQ(result.getColumn("tags")->dim(), std::optional<size_t>(2));
  // The first line already reflects the O from the third row, so all counting is done before any
  // line is built. With 4 bins the numbers fit label * 4 + share * 4: john is half O and half
  // NAME, giving 0 + 2 = 2 and 4 + 2 = 6; mailed is all label 0, giving 0 + 4 = 4 and 4 + 0 = 4.
  const auto lines = valuesOf<std::string>(result, "features");
  ASSERT_EQ(lines.size(), 4u);
  // "john" was counted once as NAME and once as O, "mailed" once as EMAIL (label 0).
  EXPECT_TRUE(lines[0].ends_with("_PUNCT ratio_label_2 ratio_label_6")) << lines[0];
  EXPECT_TRUE(lines[2].ends_with("_PUNCT ratio_label_4 ratio_label_4")) << lines[2];
  EXPECT_TRUE(lines[3].ends_with("_PUNCT ratio_label_2 ratio_label_6")) << lines[3];
  EXPECT_EQ(tags->getTokenEncoding("john"), " ratio_label_2 ratio_label_6");

  // Without a target the tracker is only read: the line gets the ratio words of "john", and its
  // encoding is the same afterwards.
  const auto inference = unigram(std::nullopt, tags);
  EXPECT_TRUE(valuesOf<std::string>(inference.applyStateless(sentences({{"john"}})), "features")
                  .front()
                  .ends_with("_PUNCT ratio_label_2 ratio_label_6"));
  EXPECT_EQ(tags->getTokenEncoding("john"), " ratio_label_2 ratio_label_6");
}

TEST(NerTokenizerUnigram, RefusesRowsWithoutOneTagPerToken) {
  const Rows tokens = {{"a", "b", "c"}};
  const Rows short_tags = {{"O", "NAME"}};
  expectError<std::out_of_range>(
      [&] { unigram("tags", tracker()).applyStateless(sentences(tokens, short_tags)); },
      "Mismatch between the number of tokens and tags in row 0:\n  - Number of tokens: 3\n"
      "  - Number of tags: 2\nPlease ensure each token has a corresponding tag.");
  expectError<std::out_of_range>(
      [&] {
        // Too many tags are refused as well, and the row number counts from 0.
        unigram("tags", tracker())
            .applyStateless(sentences({{"a"}, {"b"}}, Rows{{"O"}, {"O", "O"}}));
      },
      "Mismatch between the number of tokens and tags in row 1:\n  - Number of tokens: 1\n"
      "  - Number of tags: 2\nPlease ensure each token has a corresponding tag.");

  // The pairs counted ahead of the failing one stay counted, in row order.
  const auto counted = tracker(10);
  counted->insertTokenTag("b", "NAME");
  expectError<std::out_of_range>(
      [&] {
        // With bins, counting runs ahead of the length check, so the same short row now fails with
        // the range error of the row access.
        unigram("tags", counted)
            .applyStateless(
                sentences({{"b", "b"}, {"a", "b", "c"}}, Rows{{"O", "O"}, short_tags[0]}));
      },
      "Cannot access element 2 of Rowreference of length 2.");
  expectError<std::invalid_argument>(
      [&] {
        // The pair a/O is counted before X is refused, so this failed call leaves its mark too.
        unigram("tags", counted).applyStateless(sentences({{"a", "b"}}, Rows{{"O", "X"}}));
      },
      "tag 'X' not found in the list of tags.");
  // Replays what must have been counted: the first NAME by hand, two O from row 0, a/O and b/NAME
  // from row 1 before its missing tag, and a/O from the second failed call.
  const auto by_hand = tracker(10);
  for (const auto& [token, tag] : std::vector<std::pair<std::string, std::string>>{
           {"b", "NAME"}, {"b", "O"}, {"b", "O"}, {"a", "O"}, {"b", "NAME"}, {"a", "O"}}) {
    by_hand->insertTokenTag(token, tag);
  }
  // "c" had no tag and was not counted, so it must look like a token that was not seen.
  for (const std::string token : {"a", "b", "c"}) {
    EXPECT_EQ(counted->getTokenEncoding(token), by_hand->getTokenEncoding(token)) << token;
  }
  // Makes sure the loop above compared real counts: "b" must differ from its encoding in an empty
  // tracker.
  EXPECT_NE(counted->getTokenEncoding("b"), tracker(10)->getTokenEncoding("b"));
}

TEST(NerTokenizerUnigram, RefusesTagsWithoutATracker) {
  expectError<std::invalid_argument>(
      [] { unigram("tags", tracker()).applyStateless(sentences({{"a"}}, Rows{{"X"}})); },
      "tag 'X' not found in the list of tags.");
  expectError<std::logic_error>(
      [] { unigram("tags", nullptr).applyStateless(sentences({{"a"}}, Rows{{"O"}})); },
      "Tag to Label is None");
  // A null tracker is refused even when there are no tokens to label.
  expectError<std::logic_error>(
      [] { unigram("tags", nullptr).applyStateless(sentences({{}}, Rows{{}})); },
      "Tag to Label is None");
}

TEST(NerTokenizerUnigram, ReadBackFromItsArchive) {
  const auto tags = tracker(4);
  // Gives the tracker a count, so that its ratio words make a visible difference between the saved
  // and the restored lines.
  tags->insertTokenTag("john", "NAME");
  const auto saved = unigram("tags", tags);
  const auto archive = saved.toArchive();
  EXPECT_EQ(archive->getAs<std::string>("type"), "ner_tokenization_unigram");
  const TransformationPtr restored = Transformation::fromArchive(*archive);
  ASSERT_TRUE(std::dynamic_pointer_cast<NerTokenizerUnigram>(restored));
  EXPECT_EQ(restored->toArchive()->getAs<std::string>("target_column"), "tags");
  // The target column is saved but the tracker is not, so a restored transformation that has to
  // label tokens cannot run.
  expectError<std::logic_error>(
      [&] { restored->applyStateless(sentences({{"John"}}, Rows{{"NAME"}})); },
      "Tag to Label is None");

  const NerTokenizerUnigram saved_inference = unigram(std::nullopt, tags);
  const auto restored_inference = Transformation::fromArchive(*saved_inference.toArchive());
  EXPECT_FALSE(restored_inference->toArchive()->contains("target_column"));
  const Rows rows = {{"John", "Smith", "called", "555-1234"}, {"in", "NY"}};
  const auto original_lines =
      valuesOf<std::string>(saved_inference.applyStateless(sentences(rows)), "features");
  const auto restored_lines =
      valuesOf<std::string>(restored_inference->applyStateless(sentences(rows)), "features");
  ASSERT_EQ(restored_lines.size(), original_lines.size());
  for (size_t i = 0; i < original_lines.size(); i++) {
    // The restored lines lack the ratio words, so they are appended here from the tracker, looked
    // up by the cleaned token. Indexes 0 to 3 belong to the first row and the rest to the second:
    // i = 5 is rows[1][1], "NY".
    EXPECT_EQ(restored_lines[i] + tags->getTokenEncoding(ner::utils::cleanTokens(
                                      {i < 4 ? rows[0][i] : rows[1][i - 4]})[0]),
              original_lines[i]);
  }
}

TEST(NerTokenizerUnigram, TrainingDropsSubWordsOfSomeLines) {
  Rows rows(200, {"John", "lives"});
  const auto lines = valuesOf<std::string>(
      unigram("tags", tracker()).applyStateless(sentences(rows, Rows(200, {"NAME", "O"}))),
      "features");
  const auto dropped = std::count_if(
      lines.begin(), lines.end(), [](const std::string& line) { return !line.starts_with("t_"); });
  // 200 rows of two tokens make 400 lines, of which about 200 should lose their words. The seed is
  // not set, but for fair draws the standard deviation is 10, so the bounds are far out.
  EXPECT_GT(dropped, 100);
  EXPECT_LT(dropped, 300);
}

// Training draws the C library's rand() once per token and leaves the
// process-wide generator behind default seeds alone.
TEST(NerTokenizerUnigram, TrainingDrawsRandOncePerToken) {
  const Rows rows(50, {"John", "lives", "here"});
  std::srand(9);
  // One value more than the 150 tokens: if each token draws once, the next rand() after the run
  // must be this last one.
  std::vector<int> draws(rows.size() * 3 + 1);
  std::generate(draws.begin(), draws.end(), [] { return std::rand(); });
  std::mt19937 expected(7);

  std::srand(9);
  set_seed(7);
  unigram("tags", tracker()).applyStateless(sentences(rows, Rows(50, {"NAME", "O", "O"})));
  EXPECT_EQ(std::rand(), draws.back());
  // The first number of a generator seeded with 7 must still be waiting, which shows that nothing
  // was taken from it during the run.
  EXPECT_EQ(global_random::nextSeed(), expected());
}

}  // namespace
}  // namespace kestrin::data
