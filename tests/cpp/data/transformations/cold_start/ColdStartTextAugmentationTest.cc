/*
 * Covers the transformation that joins a row's strong columns and its weak columns, cuts the weak
 * text into phrases, and outputs one row per resulting text, with strong words in front or sampled
 * alongside. Several tests call augmentSingleRow with an explicit row number, since that number
 * plus the seed fixes the random stream. Others run whole maps through applyStateless to check
 * which columns remain, what blank rows yield and that the thread count does not matter. The rest
 * cover single documents, refused configurations and the lack of explanations and an archive form.
 */
#include "data/transformations/cold_start/ColdStartTextAugmentation.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ColumnValues.h"
#include "common/ExpectError.h"
#include "common/NumberedWords.h"
#include "data/columns/ValueColumn.h"
#include "data/state/State.h"
#include "data/transformations/ExplanationMap.h"
#include "data/transformations/Pipeline.h"
#include "text/StringManipulation.h"

namespace kestrin::data {
namespace {

using testing::expectError;
using testing::valuesOf;
using Texts = std::vector<std::string>;

// The text of a phrase of numbered words.
std::string rendered(size_t first, size_t last) {
  // Augmented texts put a space after every word, the last one included, hence the added space.
  return testing::numberedWords(first, last) + " ";
}

// The default configuration limits weak phrases and adds chunks. Clearing those three fields
// leaves punctuation as the thing that ends a phrase, so expected texts stay short.
ColdStartConfig noWeakLimits() {
  ColdStartConfig config;
  config.weak_min_len = std::nullopt;
  config.weak_max_len = std::nullopt;
  config.weak_chunk_len = std::nullopt;
  return config;
}

std::shared_ptr<ColdStartTextAugmentation> augmentation(const ColdStartConfig& config = {},
                                                        uint32_t seed = 17) {
  return std::make_shared<ColdStartTextAugmentation>(Texts{"title"}, Texts{"body"}, "text", config,
                                                     seed);
}

TEST(ColdStartTextAugmentation, CutsWeakTextIntoPhrasesAndChunks) {
  struct Case {
    const char* name;
    ColdStartConfig config;
    std::string strong;
    std::string weak;
    Texts expected;
  };
  const ColdStartConfig defaults;
  const ColdStartConfig unlimited = noWeakLimits();
  ColdStartConfig cut_at_max = noWeakLimits();
  cut_at_max.weak_max_len = 3;
  ColdStartConfig min_two = noWeakLimits();
  min_two.weak_min_len = 2;
  // In the sixty-word case phrases end at 50 words and chunks at 25. Phrases 1-50 and 51-60 mix
  // with chunks 1-25, 26-50 and 51-60, so the tail, being both, appears twice. With a minimum of
  // two, the lone a joins b c, yet the final d is kept although it is short. With a maximum of
  // three, the cut after three leaves nothing before the full stop, and the empty phrase still
  // yields the strong text.
  const std::vector<Case> cases = {
      {"strong alone", defaults, "Red Apple!", "", {"Red Apple "}},
      {"sixty words",
       defaults,
       "Title",
       testing::numberedWords(1, 60),
       {"Title " + rendered(1, 25), "Title " + rendered(1, 50), "Title " + rendered(26, 50),
        "Title " + rendered(51, 60), "Title " + rendered(51, 60)}},
      {"sentences shorter than the minimum join, in a phrase and a chunk",
       defaults,
       "",
       "Short one. Another short.",
       {"Short one Another short ", "Short one Another short "}},
      {"punctuation ends phrases", unlimited, "", "Hello, world", {"Hello ", "world "}},
      {"apostrophe is punctuation", unlimited, "", "don't stop", {"don ", "t stop "}},
      {"empty pieces are skipped", unlimited, "", "!!a ,, b?", {"a ", "b "}},
      {"phrase cut at the maximum leaves an empty one",
       cut_at_max,
       "Big",
       "one two three. four",
       {"Big one two three ", "Big ", "Big four "}},
      {"short pieces carry over", min_two, "", "a. b c. d", {"a b c ", "d "}},
      {"non-ascii bytes are not punctuation",
       unlimited,
       "Caf\xC3\xA9",
       "na\xC3\xAFve d\xC3\xA9j\xC3\xA0",
       {"Caf\xC3\xA9 na\xC3\xAFve d\xC3\xA9j\xC3\xA0 "}},
  };
  for (const auto& [name, config, strong, weak, expected] : cases) {
    EXPECT_EQ(augmentation(config)->augmentSingleRow(strong, weak, 0), expected) << name;
  }
}

TEST(ColdStartTextAugmentation, SamplesStrongAndLongWeakPhrases) {
  ColdStartConfig config = noWeakLimits();
  // The piece a b c d e is longer than 2 words and gives 3 samples; f g has exactly 2 and stays
  // whole. The strong text is first cut to s1 to s4, and the default strong sample size takes 3 of
  // those.
  config.weak_sample_num_words = 2;
  config.weak_sample_reps = 3;
  config.strong_max_len = 4;
  const auto texts =
      augmentation(config)->augmentSingleRow("s1 s2 s3 s4 s5 s6", "a b c d e, f g", 3);

  // Three samples of the first piece, then the short second piece as it is;
  // each paired with 3 of the first 4 strong words.
  ASSERT_EQ(texts.size(), 4u);
  for (size_t i = 0; i < texts.size(); i++) {
    const auto words = text::splitOnWhiteSpace(texts[i]);
    ASSERT_EQ(words.size(), 5u) << texts[i];
    for (size_t j = 0; j < 3; j++) {
      EXPECT_TRUE(words[j] >= "s1" && words[j] <= "s4") << texts[i];
    }
    // Strictly rising words show that a sample keeps the phrase's order and repeats no position.
    EXPECT_TRUE(words[0] < words[1] && words[1] < words[2]) << texts[i];
    if (i < 3) {
      EXPECT_LT(words[3], words[4]);
      EXPECT_TRUE(words[4] <= "e") << texts[i];
    } else {
      EXPECT_EQ(words[3] + words[4], "fg");
    }
  }
}

TEST(ColdStartTextAugmentation, RatioMergeAddsStrongSamplesAfterTheWeakPhrases) {
  ColdStartConfig config = noWeakLimits();
  config.strong_to_weak_ratio = 2;
  config.strong_sample_num_words = 2;
  const auto texts = augmentation(config)->augmentSingleRow("x y z", "one. two", 5);
  // Two weak phrases, 2 × 2 strong samples, then the full strong phrase.
  ASSERT_EQ(texts.size(), 2 + 4 + 1u);
  EXPECT_EQ(texts[0], "one ");
  EXPECT_EQ(texts[1], "two ");
  for (size_t i = 2; i < 6; i++) {
    EXPECT_EQ(texts[i].size(), 4u) << texts[i];
  }
  EXPECT_EQ(texts.back(), "x y z ");

  // The strong sample size is needed once there is a weak phrase to balance; an empty weak text
  // yields the strong phrase without it.
  config.strong_sample_num_words = std::nullopt;
  EXPECT_EQ(augmentation(config)->augmentSingleRow("x y z", "", 5), Texts{"x y z "});
  EXPECT_THROW(augmentation(config)->augmentSingleRow("x y z", "one", 5), std::bad_optional_access);
}

TEST(ColdStartTextAugmentation, DrawsFromAStreamSeededByRowPlusSeed) {
  ColdStartConfig config = noWeakLimits();
  config.weak_sample_num_words = 3;
  config.weak_sample_reps = 4;
  const std::string strong = "alpha beta gamma delta epsilon";
  const std::string weak = testing::numberedWords(1, 30);

  const auto texts = augmentation(config, 10)->augmentSingleRow(strong, weak, 5);
  // Row 5 with seed 10 and row 3 with seed 12 both start the stream at 15, so they agree, while
  // row 6 starts at 16.
  EXPECT_EQ(augmentation(config, 10)->augmentSingleRow(strong, weak, 5), texts);
  EXPECT_EQ(augmentation(config, 12)->augmentSingleRow(strong, weak, 3), texts);
  EXPECT_NE(augmentation(config, 10)->augmentSingleRow(strong, weak, 6), texts);
  // The sum wraps in 32 bits: 0xFFFFFFFF + 1 is 0, the same as row 0 with seed 0.
  EXPECT_EQ(augmentation(config, 0xFFFFFFFFu)->augmentSingleRow(strong, weak, 1),
            augmentation(config, 0)->augmentSingleRow(strong, weak, 0));
}

TEST(ColdStartTextAugmentation, RefusesInconsistentConfigurations) {
  struct Case {
    void (*edit)(ColdStartConfig&);
    std::string message;
  };
  // Where an edit sets two fields, the expected message fixes which one is reported: the maximum
  // length over the chunk length, the ratio over the repetitions, and the repetitions over the
  // comparison of minimum and maximum.
  const std::vector<Case> cases = {
      {[](ColdStartConfig& c) { c.weak_min_len = 0; },
       "Invalid length parameter: weak_min_len must be greater than 0."},
      {[](ColdStartConfig& c) {
         c.weak_chunk_len = 0;
         c.weak_max_len = 0;
       },
       "Invalid length parameter: weak_max_len must be greater than 0."},
      {[](ColdStartConfig& c) {
         c.strong_to_weak_ratio = 0;
         c.weak_sample_reps = 0;
       },
       "Invalid length parameter: strong_to_weak_ratio must be greater than 0."},
      {[](ColdStartConfig& c) { c.weak_sample_reps = 0; },
       "Invalid parameter: weak_sample_reps must be greater than 0."},
      {[](ColdStartConfig& c) {
         c.weak_sample_reps = 1001;
         c.weak_min_len = 51;
       },
       "Invalid parameter: weak_sample_reps should be smaller than 1000"},
      {[](ColdStartConfig& c) { c.weak_min_len = 51; },
       "Invalid length parameter: weak_min_len must not be greater than weak_max_len."},
      {[](ColdStartConfig& c) { c.strong_max_len = 3; },
       "Invalid parameter: strong_sample_num_words must be less than strong_max_len."},
  };
  for (const auto& [edit, message] : cases) {
    ColdStartConfig config;
    edit(config);
    expectError<std::invalid_argument>([&] { augmentation(config); }, message);
  }

  // Accepted limits: 1000 repetitions, a minimum equal to the default maximum of 50, and a strong
  // maximum one above the default sample size of 3.
  ColdStartConfig edge;
  edge.weak_sample_reps = 1000;
  edge.weak_min_len = 50;
  edge.strong_max_len = 4;
  EXPECT_NO_THROW(augmentation(edge));
  EXPECT_NO_THROW(augmentation(noWeakLimits()));
}

ColumnMap documents() {
  return ColumnMap({{"title", ValueColumn<std::string>::make({"Red Apple", "", "Pear"})},
                    {"body", ValueColumn<std::string>::make({"Sweet fruit", "", ""})},
                    {"notes", ValueColumn<std::string>::make({"crisp", "", "soft"})},
                    {"strong_text", ValueColumn<std::string>::make({"old", "old", "old"})},
                    {"text", ValueColumn<std::string>::make({"old", "old", "old"})},
                    {"id", ValueColumn<uint32_t>::make({7, 8, 9})}});
}

TEST(ColdStartTextAugmentation, RepeatsTheOtherColumnsOncePerText) {
  // The two weak columns do not run together: row 0 has Sweet fruit and crisp, giving two texts
  // and id 7 twice. Blank row 1 gives none, so id 8 disappears, and row 2 gives one.
  const ColdStartTextAugmentation augment({"title"}, {"body", "notes"}, "text", noWeakLimits(), 3);
  const auto out = augment.applyStateless(documents());

  EXPECT_EQ(valuesOf<std::string>(out, "text"),
            (Texts{"Red Apple Sweet fruit ", "Red Apple crisp ", "Pear soft "}));
  EXPECT_EQ(valuesOf<uint32_t>(out, "id"), (std::vector<uint32_t>{7, 7, 9}));
  // The joined input columns are gone, and so is strong_text, although it was not named as an
  // input. Sorting removes any dependence on column order.
  auto names = out.columns();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Texts{"id", "text"}));
}

TEST(ColdStartTextAugmentation, HandlesEmptyAndTextOnlyMaps) {
  const ColdStartTextAugmentation augment({"title"}, {}, "text", {}, 3);

  const ColumnMap no_rows(
      {{"title", ValueColumn<std::string>::make({})}, {"id", ValueColumn<uint32_t>::make({})}});
  const auto empty = augment.applyStateless(no_rows);
  EXPECT_EQ(empty.numRows(), 0u);
  EXPECT_TRUE(empty.containsColumn("id"));
  EXPECT_TRUE(empty.containsColumn("text"));

  const ColumnMap titles({{"title", ValueColumn<std::string>::make({"Red Apple!", "", "Pear"})}});
  const auto texts = augment.applyStateless(titles);
  EXPECT_EQ(texts.columns(), Texts{"text"});
  EXPECT_EQ(valuesOf<std::string>(texts, "text"), (Texts{"Red Apple ", "Pear "}));

  // A title of pure punctuation counts as blank; when every row is blank, the text column is still
  // there with zero rows.
  const ColumnMap blank({{"title", ValueColumn<std::string>::make({"", "!"})}});
  const auto none = augment.applyStateless(blank);
  EXPECT_EQ(none.columns(), Texts{"text"});
  EXPECT_EQ(none.numRows(), 0u);
}

TEST(ColdStartTextAugmentation, RaisesColumnAndRowFailures) {
  const ColumnMap input = documents();
  expectError<std::invalid_argument>(
      [&] {
        ColdStartTextAugmentation({"title", "id"}, {}, "text", {}, 3).applyStateless(input);
      },
      "Column 'id' cannot be converted to ValueColumn.");
  EXPECT_THROW(
      ColdStartTextAugmentation({"title"}, {"missing"}, "text", {}, 3).applyStateless(input),
      std::invalid_argument);

  ColdStartConfig no_strong_samples;
  no_strong_samples.strong_sample_num_words = std::nullopt;
  no_strong_samples.strong_to_weak_ratio = 1;
  EXPECT_THROW(ColdStartTextAugmentation({"title"}, {"body"}, "text", no_strong_samples, 3)
                   .applyStateless(input),
               std::bad_optional_access);
  // The failed calls above have left the caller's map as it was.
  EXPECT_EQ(valuesOf<std::string>(input, "text"), (Texts{"old", "old", "old"}));
}

TEST(ColdStartTextAugmentation, GivesTheSameRowsForAnyNumberOfThreads) {
  std::vector<std::string> titles;
  std::vector<std::string> bodies;
  std::vector<uint32_t> ids;
  // Body lengths differ from row to row, so rows can give different numbers of texts and a result
  // stored in the wrong place would shift the rest.
  for (uint32_t i = 0; i < 64; i++) {
    titles.push_back("title " + std::to_string(i) + " of many words here");
    bodies.push_back(testing::numberedWords(i, 3 * i) + ". " + testing::numberedWords(0, i % 7));
    ids.push_back(i);
  }
  const ColumnMap input({{"title", ValueColumn<std::string>::make(std::move(titles))},
                         {"body", ValueColumn<std::string>::make(std::move(bodies))},
                         {"id", ValueColumn<uint32_t>::make(std::move(ids))}});
  ColdStartConfig config;
  config.weak_sample_num_words = 4;
  config.weak_sample_reps = 2;
  const ColdStartTextAugmentation augment({"title"}, {"body"}, "text", config, 99);

  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  const auto serial = augment.applyStateless(input);
  omp_set_num_threads(4);
  const auto parallel = augment.applyStateless(input);
  omp_set_num_threads(threads);

  EXPECT_EQ(valuesOf<std::string>(parallel, "text"), valuesOf<std::string>(serial, "text"));
  EXPECT_EQ(valuesOf<uint32_t>(parallel, "id"), valuesOf<uint32_t>(serial, "id"));
  // Each row must equal a direct call with its own index as row number, joined in row order; this
  // holds because a row's stream depends on its index and the seed, not on the thread.
  Texts expected;
  for (uint32_t row = 0; row < 64; row++) {
    const auto texts =
        augment.augmentSingleRow(input.getValueColumn<std::string>("title")->value(row),
                                 input.getValueColumn<std::string>("body")->value(row), row);
    expected.insert(expected.end(), texts.begin(), texts.end());
  }
  EXPECT_EQ(valuesOf<std::string>(serial, "text"), expected);
}

TEST(ColdStartTextAugmentation, AugmentsOneDocumentWithTheSeedAsRowId) {
  ColdStartConfig config = noWeakLimits();
  config.weak_sample_num_words = 2;
  const ColdStartTextAugmentation augment({"title", "tags"}, {"body"}, "text", config, 21);
  const MapInput document = {{"title", "Red"}, {"tags", "fresh ripe"}, {"body", "a b c d"}};

  // Strong columns are joined with a space after each, while a weak column gets a full stop and a
  // space, the punctuation that ends a phrase. The row number is the seed, 21, so the stream
  // starts at 21 + 21 = 42.
  EXPECT_EQ(augment.augmentMapInput(document),
            augment.augmentSingleRow("Red fresh ripe ", "a b c d. ", 21));
  // Without any columns a document still yields one empty text, whereas applyStateless drops blank
  // rows.
  EXPECT_EQ(ColdStartTextAugmentation({}, {}, "text", config, 21).augmentMapInput(document),
            Texts{""});
  expectError<std::invalid_argument>(
      [&] {
        augment.augmentMapInput({{"title", "t"}, {"body", "b"}});
      },
      "Strong column not found in the provided document.");
  expectError<std::invalid_argument>(
      [&] {
        augment.augmentMapInput({{"title", "t"}, {"tags", "x"}});
      },
      "Weak column not found in the provided document.");
}

TEST(ColdStartTextAugmentation, HasNoArchiveFormAndNoExplanations) {
  const auto augment = augmentation();
  expectError<std::invalid_argument>([&] { augment->toArchive(); },
                                     "Cannot convert cold start transformation to archive.");
  // A pipeline holding this step cannot be archived either and fails with the same exception type.
  EXPECT_THROW(Pipeline({augment}).toArchive(), std::invalid_argument);

  const ColumnMap row({{"title", ValueColumn<std::string>::make({"t"})},
                       {"body", ValueColumn<std::string>::make({"b"})}});
  State state;
  ExplanationMap explanations(row);
  expectError<std::runtime_error>([&] { augment->buildExplanationMap(row, state, explanations); },
                                  "RCA is not supported for this transformation.");
}

}  // namespace
}  // namespace kestrin::data
