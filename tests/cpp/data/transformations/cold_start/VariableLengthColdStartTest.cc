/*
 * Runs the cold-start augmentation on short texts and checks the samples it returns. Most tests go
 * through augment, which feeds one strong and one weak text to augmentSingleRow; the others pass
 * columns to applyStateless. Numbered words w0, w1 and so on let wordNumbers show which part of
 * the weak text a sample came from. By default the samples come in a fixed order: chunks that
 * together cover the weak text, then random slices, then the whole document. The expected counts
 * and indices below rest on that order.
 */
#include "data/transformations/cold_start/VariableLengthColdStart.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ColumnValues.h"
#include "common/CorpusFile.h"
#include "common/ExpectError.h"
#include "common/MemoryLimit.h"
#include "common/NumberedWords.h"
#include "data/columns/ValueColumn.h"
#include "text/StringManipulation.h"

namespace kestrin::data {
namespace {

using testing::expectError;
using testing::numberedWords;
using testing::valuesOf;
using Texts = std::vector<std::string>;

// The numbers of the words w<i> of a text, in order.
std::vector<size_t> wordNumbers(const std::string& text) {
  std::vector<size_t> numbers;
  for (const auto& word : text::splitOnWhiteSpace(text)) {
    // Skips the leading w. std::stoul throws if no digit follows, so a damaged word fails the test
    // instead of passing as a number.
    numbers.push_back(std::stoul(word.substr(1)));
  }
  return numbers;
}

std::vector<std::string> augment(const VariableLengthConfig& config, const std::string& strong,
                                 const std::string& weak, uint32_t seed = 31) {
  // The row is fixed at 0, so with equal texts and settings only the seed can change the draws.
  return VariableLengthColdStart({"title"}, {"body"}, "text", config, seed)
      .augmentSingleRow(strong, weak, 0);
}

// Without slices or the whole document, a weak text of at most
// covering_min_length words is exactly one sample.
VariableLengthConfig oneSample() {
  VariableLengthConfig config;
  config.num_slices = 0;
  config.add_whole_doc = false;
  return config;
}

TEST(VariableLengthColdStart, ThreeWeakWordsGiveEightSamplesAndTheWholeDocument) {
  const VariableLengthConfig defaults;
  // Three words are below the default covering minimum of 5, so they form a single chunk. With 7
  // slices, each the full text, and the whole document that makes 1 + 7 + 1 = 9 equal texts.
  EXPECT_EQ(augment(defaults, "Red Apple!", "sweet, crisp fruit"),
            Texts(9, "Red Apple sweet crisp fruit"));

  const auto texts = augment(defaults, "s1 s2 s3 s4 s5", "sweet crisp fruit");
  ASSERT_EQ(texts.size(), 9u);
  for (size_t i = 0; i < 8; i++) {
    const auto words = text::splitOnWhiteSpace(texts[i]);
    ASSERT_EQ(words.size(), 6u) << texts[i];
    // Three of the five strong words are drawn per sample. Strictly rising names show that they
    // are distinct and keep their order in the title; only the whole document at index 8 has all
    // five.
    EXPECT_TRUE(words[0] < words[1] && words[1] < words[2]) << texts[i];
    EXPECT_EQ(text::join({words.begin() + 3, words.end()}, " "), "sweet crisp fruit");
  }
  EXPECT_EQ(texts[8], "s1 s2 s3 s4 s5 sweet crisp fruit");
  EXPECT_EQ(augment(defaults, "s1 s2 s3 s4 s5", "sweet crisp fruit"), texts);
  EXPECT_EQ(augment(defaults, "", "sweet crisp fruit"), Texts(9, "sweet crisp fruit"));
}

TEST(VariableLengthColdStart, EmptyTextsGiveTheStrongWordsOrNothing) {
  const VariableLengthConfig defaults;
  // With no weak words there is nothing to cut or slice, so the strong text comes back once, not
  // nine times.
  EXPECT_EQ(augment(defaults, "Red, Apple", ""), Texts{"Red Apple"});
  EXPECT_EQ(augment(defaults, "", ""), Texts{});

  VariableLengthConfig keep_punctuation;
  keep_punctuation.prefilter_punctuation = false;
  // Without the prefilter the comma stays and becomes a word of its own.
  EXPECT_EQ(augment(keep_punctuation, "Red, Apple", ""), Texts{"Red , Apple"});
}

TEST(VariableLengthColdStart, CoversEveryWeakWordOnceThenSlices) {
  const VariableLengthConfig defaults;
  for (uint32_t seed : {1u, 2u, 3u}) {
    const auto texts = augment(defaults, "", numberedWords(0, 99), seed);
    size_t covered = 0;
    size_t chunks = 0;
    while (covered < 100) {
      // Stops the loop before it reads past the end when the chunks fail to cover the 100 words.
      ASSERT_LT(chunks, texts.size());
      const auto numbers = wordNumbers(texts[chunks++]);
      ASSERT_GE(numbers.size(), 5u);
      for (size_t number : numbers) {
        // One counter runs across the chunks, so a gap, a repeated word or a swapped chunk breaks
        // the match.
        ASSERT_EQ(number, covered++);
      }
      // A rest of fewer than 5 words cannot be a chunk, so it joins the last one, which may then
      // reach 40 + 4 = 44 words.
      EXPECT_LE(numbers.size(), covered == 100 ? 44u : 40u);
    }
    ASSERT_EQ(texts.size(), chunks + 7 + 1);
    for (size_t i = chunks; i < chunks + 7; i++) {
      const auto numbers = wordNumbers(texts[i]);
      ASSERT_GE(numbers.size(), 5u);
      for (size_t j = 1; j < numbers.size(); j++) {
        EXPECT_EQ(numbers[j], numbers[0] + j);
      }
    }
    EXPECT_EQ(texts.back(), numberedWords(0, 99));
  }
}

TEST(VariableLengthColdStart, KeepsAtMostMaxCoveringSamplesChunks) {
  VariableLengthConfig fives = oneSample();
  // Minimum and maximum are now both 5, which leaves the cutting no choice: 25 words give w0 to
  // w4, w5 to w9 and so on, five chunks.
  fives.covering_max_length = 5;
  const auto all = augment(fives, "", numberedWords(0, 24));
  ASSERT_EQ(all.size(), 5u);
  for (size_t i = 0; i < all.size(); i++) {
    EXPECT_EQ(all[i], numberedWords(5 * i, 5 * i + 4));
  }

  VariableLengthConfig two = fives;
  two.max_covering_samples = 2;
  const auto kept = augment(two, "", numberedWords(0, 24));
  ASSERT_EQ(kept.size(), 2u);
  // Which two chunks survive is random, so the test asks only that they differ and come from the
  // full set.
  EXPECT_NE(kept[0], kept[1]);
  for (const auto& text : kept) {
    EXPECT_NE(std::find(all.begin(), all.end(), text), all.end()) << text;
  }

  // Two chunks are not shuffled, so no draw is spent and the slices agree.
  VariableLengthConfig sliced = fives;
  sliced.num_slices = 3;
  VariableLengthConfig sliced_two = sliced;
  sliced_two.max_covering_samples = 2;
  EXPECT_EQ(augment(sliced_two, "", numberedWords(0, 9)), augment(sliced, "", numberedWords(0, 9)));
  // A limit of 0 drops the chunks altogether and leaves the 3 slices.
  sliced_two.max_covering_samples = 0;
  EXPECT_EQ(augment(sliced_two, "", numberedWords(0, 24)).size(), 3u);
}

TEST(VariableLengthColdStart, SliceLengthsFollowTheirBounds) {
  VariableLengthConfig config;
  config.add_whole_doc = false;
  // Covering bounds of 30 turn the 30 words into exactly one chunk at index 0, so the slices start
  // at index 1.
  config.covering_min_length = 30;
  config.covering_max_length = 30;
  config.slice_max_length = 8;
  auto texts = augment(config, "", numberedWords(0, 29));
  ASSERT_EQ(texts.size(), 1 + 7u);
  for (size_t i = 1; i < texts.size(); i++) {
    const size_t length = wordNumbers(texts[i]).size();
    EXPECT_TRUE(length >= 5 && length <= 8) << texts[i];
  }

  // A slice cannot be longer than its text. Bounds of 30 to 50, and then a minimum of 40 that the
  // 30 words cannot reach, both give the full text: one chunk and 7 slices, 8 equal samples.
  config.slice_min_length = 30;
  config.slice_max_length = 50;
  EXPECT_EQ(augment(config, "", numberedWords(0, 29)), Texts(8, numberedWords(0, 29)));
  config.slice_min_length = 40;
  EXPECT_EQ(augment(config, "", numberedWords(0, 29)), Texts(8, numberedWords(0, 29)));
}

// 20 million slices of five words or more: 480 MB of slice lists, which
// loading accepts, but gigabytes with their words, the merged samples and
// their texts, counted before the first slice is made, for one document
// alone and for every row of a map. The pickled configuration is in the
// fuzzing corpus.
TEST(VariableLengthColdStart, RefusesSlicesWhoseTextsTheMachineCannotHold) {
  VariableLengthConfig many;
  many.num_slices = 20'000'000;
  std::ostringstream saved;
  many.saveToStream(saved);
  const std::string corpus = testing::corpusFile("cold_start_config", "slices_past_memory");
  // Ties the corpus file to the current saved form. It stands before the skip so that it is also
  // checked under sanitizers.
  EXPECT_EQ(corpus, saved.str());
  if (!testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  std::istringstream stream(corpus);
  const auto loaded = VariableLengthConfig::loadFromStream(stream);
  // Only the start of the message is given, up to where the requested amount follows.
  const std::string refusal = "Invalid parameter: num_slices asks for ";
  EXPECT_TRUE(testing::refusedWithinMemory(
      size_t{1} << 30, [&] { augment(*loaded, "title", "w0 w1 w2 w3 w4 w5 w6 w7"); }, refusal));
  // 4 million slices: 740 MB by the slice words alone, but over 3 GB with
  // the rest. One row, so that the loop runs on the calling thread.
  VariableLengthConfig fewer = *loaded;
  fewer.num_slices = 4'000'000;
  const ColumnMap document({{"title", ValueColumn<std::string>::make({"red apple"})},
                            {"body", ValueColumn<std::string>::make({numberedWords(0, 9)})},
                            {"id", ValueColumn<std::string>::make({"0"})}});
  // The row path must refuse both sizes: 20 million slices, and 4 million, where the slice words
  // alone would still fit under the 1 GiB limit.
  for (const auto* config : {loaded.get(), &fewer}) {
    const VariableLengthColdStart augmentation({"title"}, {"body"}, "text", *config, 1);
    EXPECT_TRUE(testing::refusedWithinMemory(
        size_t{1} << 30, [&] { augmentation.applyStateless(document); }, refusal));
  }
}

TEST(VariableLengthColdStart, RemovesAndInsertsWords) {
  VariableLengthConfig removal = oneSample();
  removal.stopword_removal_probability = 1;
  // The capitalised The at the start stays, while the lower-case and and the go. A stop word
  // removed at the end leaves the space before it, hence the trailing blank in the next result.
  EXPECT_EQ(augment(removal, "", "The cat and the dog"), Texts{"The cat dog"});
  EXPECT_EQ(augment(removal, "", "dog the"), Texts{"dog "});

  VariableLengthConfig everything;
  // When no word is left there is no sample at all, not even the whole document or the strong
  // words alone.
  everything.word_removal_probability = 1;
  EXPECT_EQ(augment(everything, "Red Apple", numberedWords(0, 20)), Texts{});

  VariableLengthConfig insertion = oneSample();
  // At probability 1 a stop word goes in front of each word, so 3 words become 6 and the original
  // ones sit at the odd indices 1, 3 and 5.
  insertion.stopword_insertion_probability = 1;
  const auto inserted = text::splitOnWhiteSpace(augment(insertion, "", "red ripe apple")[0]);
  ASSERT_EQ(inserted.size(), 6u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(inserted[2 * i + 1], (Texts{"red", "ripe", "apple"}[i]));
  }
  VariableLengthConfig removed_again = oneSample();
  removed_again.stopword_removal_probability = 1;
  for (size_t i = 0; i < 3; i++) {
    // Feeds the inserted words back to the removal, which must know them as stop words too. Those
    // with an apostrophe are left out because the default prefilter acts on punctuation first.
    if (inserted[2 * i].find('\'') == std::string::npos) {
      EXPECT_EQ(augment(removed_again, "", "x " + inserted[2 * i]), Texts{"x "}) << inserted[2 * i];
    }
  }
}

TEST(VariableLengthColdStart, TrimmingWordsKeepsTheSequenceOfDraws) {
  const std::string strong = "alpha beta gamma delta";
  const std::string weak = "epsilon zeta theta iota kappa lambda omicron sigma upsilon omega";
  const VariableLengthConfig plain;
  VariableLengthConfig trimmed;
  // At probability 1 each word loses its first or its last letter. Comparing word by word with the
  // plain run works only if both runs picked the same chunks, slices and strong words, so the
  // trimming must not shift the draws that make those choices.
  trimmed.word_perturbation_probability = 1;

  const auto originals = augment(plain, strong, weak);
  const auto trims = augment(trimmed, strong, weak);
  ASSERT_EQ(trims.size(), originals.size());
  bool saw_first = false;
  bool saw_last = false;
  for (size_t i = 0; i < trims.size(); i++) {
    const auto words = text::splitOnWhiteSpace(originals[i]);
    const auto cut = text::splitOnWhiteSpace(trims[i]);
    ASSERT_EQ(cut.size(), words.size());
    for (size_t j = 0; j < words.size(); j++) {
      const bool first = cut[j] == words[j].substr(1);
      const bool last = cut[j] == words[j].substr(0, words[j].size() - 1);
      EXPECT_TRUE(first || last) << words[j] << " -> " << cut[j];
      saw_first = saw_first || first;
      saw_last = saw_last || last;
    }
  }
  // Guards against a trim that cuts only at one end, which the check in the loop would accept.
  EXPECT_TRUE(saw_first && saw_last);

  VariableLengthConfig one_letter = oneSample();
  one_letter.word_perturbation_probability = 1;
  // One-letter words become empty but keep their place, so the space between them is what remains.
  EXPECT_EQ(augment(one_letter, "", "a b"), Texts{" "});
}

TEST(VariableLengthColdStart, TyposChangeEachTextAfterItsWordsAreChosen) {
  const std::string strong = "alpha beta gamma delta";
  const std::string weak = numberedWords(0, 60);
  const auto originals = augment(VariableLengthConfig(), strong, weak);

  VariableLengthConfig deletions;
  deletions.chars_deleted = 1;
  deletions.chars_duplicated = 2;
  const auto typos = augment(deletions, strong, weak);
  ASSERT_EQ(typos.size(), originals.size());
  for (size_t i = 0; i < typos.size(); i++) {
    // One letter deleted and two duplicated make each text, the whole document included, exactly 1
    // character longer.
    EXPECT_EQ(typos[i].size(), originals[i].size() + 1) << typos[i];
  }
  EXPECT_NE(typos, originals);
}

TEST(VariableLengthColdStart, RatioMergeListsStrongSamplesAfterTheWeakOnes) {
  VariableLengthConfig ratio;
  // With a ratio, strong and weak words are no longer mixed in one sample. The 8 weak samples come
  // first, then 8 x 1 strong samples of 3 words, then the full strong text, then the whole
  // document: 18 texts.
  ratio.strong_to_weak_ratio = 1;
  const auto texts = augment(ratio, "s1 s2 s3 s4 s5", "sweet crisp fruit");
  ASSERT_EQ(texts.size(), 8 + 8 + 1 + 1u);
  EXPECT_EQ(Texts(texts.begin(), texts.begin() + 8), Texts(8, "sweet crisp fruit"));
  for (size_t i = 8; i < 16; i++) {
    EXPECT_EQ(text::splitOnWhiteSpace(texts[i]).size(), 3u) << texts[i];
  }
  EXPECT_EQ(texts[16], "s1 s2 s3 s4 s5");
  EXPECT_EQ(texts[17], "s1 s2 s3 s4 s5 sweet crisp fruit");

  ratio.strong_to_weak_ratio = 0;
  const ColumnMap rows({{"title", ValueColumn<std::string>::make({"a", "b"})},
                        {"body", ValueColumn<std::string>::make({"", "some words"})}});
  // The refusal comes while rows are being processed. An exception may not leave an OpenMP region
  // by itself, so the caller must still receive it with its type and message.
  expectError<std::invalid_argument>(
      [&] { VariableLengthColdStart({"title"}, {"body"}, "text", ratio, 1).applyStateless(rows); },
      "Invalid number of sampling repetitions: must be greater than 0.");
}

TEST(VariableLengthColdStart, GivesTheSameRowsForAnyNumberOfThreads) {
  std::vector<std::string> titles;
  std::vector<std::string> bodies;
  for (size_t i = 0; i < 48; i++) {
    titles.push_back("title words of document " + std::to_string(i));
    // Row i has 3i + 1 words, from 1 to 142, so the rows differ widely in work and in sample
    // count.
    bodies.push_back(numberedWords(i, 4 * i));
  }
  const ColumnMap input({{"title", ValueColumn<std::string>::make(std::move(titles))},
                         {"body", ValueColumn<std::string>::make(std::move(bodies))}});
  VariableLengthConfig noisy;
  noisy.stopword_insertion_probability = 0.3F;
  noisy.word_removal_probability = 0.1F;
  noisy.chars_replace_with_adjacents = 2;
  const VariableLengthColdStart augmentation({"title"}, {"body"}, "text", noisy, 5);

  // The thread count is global to the process, so it is put back for the tests that follow.
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  const auto serial = valuesOf<std::string>(augmentation.applyStateless(input), "text");
  omp_set_num_threads(4);
  const auto parallel = valuesOf<std::string>(augmentation.applyStateless(input), "text");
  omp_set_num_threads(threads);
  EXPECT_EQ(parallel, serial);

  const auto row_five =
      augmentation.augmentSingleRow(input.getValueColumn<std::string>("title")->value(5),
                                    input.getValueColumn<std::string>("body")->value(5), 5);
  // The draws depend on the sum of seed and row: seed 5 with row 5 and seed 0 with row 10 both
  // give 10, and so the same samples.
  EXPECT_EQ(VariableLengthColdStart({"title"}, {"body"}, "text", noisy, 0)
                .augmentSingleRow(input.getValueColumn<std::string>("title")->value(5),
                                  input.getValueColumn<std::string>("body")->value(5), 10),
            row_five);
}

}  // namespace
}  // namespace kestrin::data
