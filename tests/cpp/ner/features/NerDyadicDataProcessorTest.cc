/*
 * Checks the feature line built for one token: its own words, then the words of its neighbours in
 * windows that double in width, optional hints, and counts of letters, digits and punctuation.
 * Expected lines are written out in full, since the spacing between the parts is fixed too.
 * Processors here are made for inference unless a test asks otherwise, because in training rand()
 * decides whether the token's own words are kept. The remaining tests cover the limit of 32
 * windows and the archive, including which bad key is reported first.
 */
#include "ner/features/NerDyadicDataProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ExpectError.h"
#include "dataset/tokenizers/NaiveSplitTokenizer.h"
#include "ner/NerUtils.h"

namespace kestrin::data {
namespace {

using Tokens = std::vector<std::string>;
using testing::expectError;

// Builds a processor with a single word tokenizer. Inference is the default so that the expected
// lines do not depend on rand().
NerDyadicDataProcessor processor(uint32_t intervals,
                                 std::optional<FeatureEnhancementConfig> config = std::nullopt,
                                 bool for_inference = true) {
  return NerDyadicDataProcessor({dataset::NaiveSplitTokenizer::make()}, intervals,
                                std::move(config), for_inference);
}

std::string line(const NerDyadicDataProcessor& builder, const Tokens& tokens, uint32_t index) {
  return builder.processToken(tokens, index, ner::utils::cleanTokens(tokens));
}

TEST(NerDyadicDataProcessor, FeatureLines) {
  const Tokens sentence = {"John", "lives", "in", "NY"};
  const FeatureEnhancementConfig no_hints(false, false, false, false, false, false, false);
  struct Case {
    NerDyadicDataProcessor builder;
    Tokens tokens;
    uint32_t index;
    std::string expected;
  };
  // Window c reaches 2^c tokens each way and lists the farthest first: for "lives", window 1 gives
  // np_1_ny before np_1_in. The token keeps its case (t_John) while neighbours are cleaned
  // (pp_0_john). Digits turn into # in the word, and the counts come from the raw token:
  // "12:30pm," loses its comma in the word but still has 2_PUNCT. Only "t" counts as a letter in
  // the accented word. A config without hints still adds one more space.
  for (const auto& [builder, tokens, index, expected] : std::vector<Case>{
           {processor(2), sentence, 1,
            "t_lives pp_0_john np_0_in pp_1_john np_1_ny np_1_in  5_ALPHA 0_DIGIT 0_PUNCT"},
           {processor(0), sentence, 1, "t_lives  5_ALPHA 0_DIGIT 0_PUNCT"},
           {processor(2), sentence, 0,
            "t_John np_0_lives np_1_in np_1_lives  4_ALPHA 0_DIGIT 0_PUNCT"},
           {processor(2), sentence, 3, "t_NY pp_0_in pp_1_lives pp_1_in  2_ALPHA 0_DIGIT 0_PUNCT"},
           {processor(3), {"alone"}, 0, "t_alone  5_ALPHA 0_DIGIT 0_PUNCT"},
           {processor(1), {"1234"}, 0, "t_####  0_ALPHA 4_DIGIT 0_PUNCT"},
           {processor(1), {"12:30pm,"}, 0, "t_##:##pm  2_ALPHA 4_DIGIT 2_PUNCT"},
           {processor(1),
            {"\xC3\xA9t\xC3\xA9!"},
            0,
            "t_\xC3\xA9t\xC3\xA9  1_ALPHA 0_DIGIT 1_PUNCT"},
           {processor(1), {"..."}, 0, "t_...  0_ALPHA 0_DIGIT 3_PUNCT"},
           {processor(2, no_hints), sentence, 1,
            "t_lives pp_0_john np_0_in pp_1_john np_1_ny np_1_in   5_ALPHA 0_DIGIT 0_PUNCT"},
       }) {
    EXPECT_EQ(line(builder, tokens, index), expected) << ::testing::PrintToString(tokens);
  }
}

TEST(NerDyadicDataProcessor, WideWindowsStopAtTheSentenceEnds) {
  Tokens tokens;
  for (int i = 0; i < 10; i++) {
    tokens.push_back("w" + std::to_string(i));
  }
  // Window 2 reaches four tokens, so from index 5 it covers w1 to w4 and w6 to w9; w0, five back,
  // stays out.
  EXPECT_EQ(processor(3).generateDyadicWindows(tokens, 5),
            "pp_0_w4 np_0_w6 pp_1_w3 pp_1_w4 np_1_w7 np_1_w6 pp_2_w1 pp_2_w2 pp_2_w3 pp_2_w4 "
            "np_2_w9 np_2_w8 np_2_w7 np_2_w6 ");
}

// The words of windows `first` to 31, window c giving words(c).
std::string windowsFrom(int first, const std::function<std::string(const std::string&)>& words) {
  std::string line;
  for (int c = first; c < 32; c++) {
    line += words(std::to_string(c));
  }
  return line;
}

// 32 windows, the widest 2^31 tokens on either side.
TEST(NerDyadicDataProcessor, ThirtyTwoWindowsReachAsFarAsTheSentence) {
  const Tokens tokens = {"a", "b", "c"};
  const auto wide = processor(32);
  // "b" has one neighbour on each side, so every window from 0 to 31 gives the same pair, however
  // wide it is.
  const std::string middle =
      windowsFrom(0, [](const std::string& c) { return "pp_" + c + "_a np_" + c + "_c "; });
  EXPECT_EQ(wide.generateDyadicWindows(tokens, 1), middle);
  // From index 0, window 0 reaches only "b"; from window 1 on the width takes in "c" as well,
  // which comes first as the farther one.
  EXPECT_EQ(wide.generateDyadicWindows(tokens, 0),
            "np_0_b " + windowsFrom(1, [](const std::string& c) {
              return "np_" + c + "_c np_" + c + "_b ";
            }));
  // The mirror case at the last token: window 0 sees "b", the wider ones see "a" and then "b".
  EXPECT_EQ(wide.generateDyadicWindows(tokens, 2),
            "pp_0_b " + windowsFrom(1, [](const std::string& c) {
              return "pp_" + c + "_a pp_" + c + "_b ";
            }));

  // The window words end in a space of their own, so two spaces stand before the counts.
  const std::string expected = "t_b " + middle + " 1_ALPHA 0_DIGIT 0_PUNCT";
  EXPECT_EQ(line(wide, tokens, 1), expected);
  // 32 is still allowed on loading, so the limit includes it.
  const NerDyadicDataProcessor restored(*wide.toArchive());
  EXPECT_EQ(restored.dyadicNumIntervals(), 32u);
  EXPECT_EQ(line(restored, tokens, 1), expected);
}

TEST(NerDyadicDataProcessor, RefusesMoreThan32Windows) {
  // A thirty-third window would be 2^32 tokens wide, one more than a uint32_t can hold.
  expectError<std::invalid_argument>([] { processor(33); },
                                     "Invalid parameter: dyadic_num_intervals must be at most 32.");
  // A processor with 33 windows cannot be built and saved, so a valid tree is copied entry by
  // entry with that one value exchanged.
  auto archive = processor(1).toArchive();
  auto edited = ar::Map::make();
  for (const auto& [key, node] : archive->map()) {
    edited->set(key, key == "dyadic_num_intervals" ? ar::u64(33) : node);
  }
  EXPECT_THROW(NerDyadicDataProcessor{*edited}, std::invalid_argument);
}

// The keys are read in a fixed order, so of several bad keys the first is
// the one reported: each key gets a node of a kind of its own, whose error
// names it apart from the others.
TEST(NerDyadicDataProcessor, ReportsTheFirstBadKeyOfAnArchive) {
  // The hint config is given so that its key is in the tree: the lambda below only exchanges
  // entries that already exist.
  const auto archive =
      processor(1, FeatureEnhancementConfig(true, true, true, true, true, true, true)).toArchive();
  const std::vector<std::pair<std::string, ar::ArchivePtr>> bad_in_order = {
      {"target_word_tokenizers", ar::u64(1)},
      {"dyadic_num_intervals", ar::str("x")},
      {"feature_enhancement_config", ar::List::make()},
      {"for_inference", ar::f32(1)},
      {"target_prefix", ar::boolean(true)},
      {"dyadic_previous_prefix", ar::int64(1)},
      {"dyadic_next_prefix", ar::character('x')},
  };
  // Rebuilds the tree with the bad nodes `first` to `last`, both included, and returns the error
  // text of loading it. The valid tree is left as it was, so calls do not affect each other.
  auto failure = [&](size_t first, size_t last) {
    auto damaged = ar::Map::make();
    for (const auto& [key, node] : archive->map()) {
      ar::ArchivePtr entry = node;
      for (size_t i = first; i <= last; i++) {
        if (bad_in_order[i].first == key) {
          entry = bad_in_order[i].second;
        }
      }
      damaged->set(key, entry);
    }
    try {
      NerDyadicDataProcessor{*damaged};
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
    return std::string("nothing thrown");
  };
  std::vector<std::string> alone;
  for (size_t i = 0; i < bad_in_order.size(); i++) {
    alone.push_back(failure(i, i));
    // Each message is compared with those before it, so at the end all are known to differ.
    // Without that, the next loop could not tell which key was reported.
    EXPECT_EQ(std::count(alone.begin(), alone.end(), alone.back()), 1) << alone.back();
  }
  for (size_t i = 0; i < bad_in_order.size(); i++) {
    // Keys before i are good and all from i on are bad, so the message must be the one key i gives
    // alone. With i = 2 the last five keys are bad and the hint config is the one reported.
    EXPECT_EQ(failure(i, bad_in_order.size() - 1), alone[i]) << bad_in_order[i].first;
  }
}

TEST(NerDyadicDataProcessor, TrainingDropsTheTokensOwnWordsAboutHalfTheTime) {
  const auto builder = processor(1, std::nullopt, false);
  const Tokens tokens = {"John", "lives"};
  const auto cleaned = ner::utils::cleanTokens(tokens);
  // The same seed makes rand() repeat its sequence, so the values drawn here foretell what
  // processToken will draw after the second srand.
  std::srand(42);
  std::vector<int> draws(1000);
  std::generate(draws.begin(), draws.end(), [] { return std::rand(); });
  std::srand(42);
  int without = 0;
  for (int draw : draws) {
    const std::string text = builder.processToken(tokens, 0, cleaned);
    // One draw per call: an odd one leaves the token's own words out.
    const bool dropped = draw % 2 != 0;
    without += dropped;
    // Only the token's own words go; the neighbour words and the counts stay in both forms.
    EXPECT_EQ(text, dropped ? "np_0_lives  4_ALPHA 0_DIGIT 0_PUNCT"
                            : "t_John np_0_lives  4_ALPHA 0_DIGIT 0_PUNCT");
  }
  // About 500 of the 1000 lines should lose their words; the bounds leave 100 either way.
  EXPECT_GE(without, 400);
  EXPECT_LE(without, 600);
}

TEST(NerDyadicDataProcessor, ArchiveForms) {
  const Tokens tokens = {"Call", "me", "at", "555-1234", "today"};
  const FeatureEnhancementConfig config(true, true, false, true, true, false, true);
  const auto saved = processor(2, config, false);
  const auto archive = saved.toArchive();
  const NerDyadicDataProcessor restored(*archive);
  EXPECT_FALSE(restored.forInference());
  const auto cleaned = ner::utils::cleanTokens(tokens);
  // Both processors are in training mode and draw from rand(), so the seed is set anew for each to
  // make their lines comparable.
  auto linesOf = [&](const NerDyadicDataProcessor& builder) {
    std::srand(3);
    std::vector<std::string> lines;
    for (uint32_t i = 0; i < tokens.size(); i++) {
      lines.push_back(builder.processToken(tokens, i, cleaned));
    }
    return lines;
  };
  EXPECT_EQ(linesOf(restored), linesOf(saved));

  // Leaves out the two optional keys and changes one prefix. Loading then falls back to inference
  // without hints, and the line shows the stored prefix "tok_" instead of "t_".
  auto bare = ar::Map::make();
  for (const auto& [key, node] : archive->map()) {
    if (key != "for_inference" && key != "feature_enhancement_config") {
      bare->set(key, key == "target_prefix" ? ar::str("tok_") : node);
    }
  }
  const NerDyadicDataProcessor defaults(*bare);
  EXPECT_TRUE(defaults.forInference());
  EXPECT_EQ(line(defaults, {"John", "lives"}, 0),
            "tok_John np_0_lives np_1_lives  4_ALPHA 0_DIGIT 0_PUNCT");

  auto missing = ar::Map::make();
  // The other required keys are absent here, which is an out_of_range error and not the
  // invalid_argument of a bad window count.
  missing->set("dyadic_num_intervals", ar::u64(1));
  EXPECT_THROW(NerDyadicDataProcessor{*missing}, std::out_of_range);
}

}  // namespace
}  // namespace kestrin::data
