/*
 * Checks a spelling corrector that learns word counts, proposes scored corrections for a term, and
 * builds whole-sentence candidates and query batches from them. Most cases start from a dictionary
 * of counts handed straight to the corrector and compare candidates and scores in exact order, so
 * ties and medians matter as much as membership. Other cases train on raw phrases, pass the
 * trained state through the archive tree or the older binary layout, and merge scored id lists.
 */
#include "archive/BinaryArchives.h"

#include "automl/spelling/SymPreTrainer.h"

#include <gtest/gtest.h>

#include <cereal/types/memory.hpp>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ArchiveBytes.h"
#include "common/ArchiveEdits.h"
#include "common/ExpectError.h"
#include "common/LegacySpellBytes.h"

namespace kestrin::automl::pax {
namespace {

using Strings = std::vector<std::string>;
using Floats = std::vector<float>;

// Sets the counts directly, without tokenizing any text. The expected scores below rest on the
// maximum edit distance of 3 given here.
SymPreTrainer trainer(const std::unordered_map<std::string, uint32_t>& words) {
  SymPreTrainer pretrainer(3, 7, false);
  pretrainer.buildDictionary(words);
  return pretrainer;
}

TEST(SymPreTrainer, CorrectTermScoresByDistanceAndMedian) {
  const SymPreTrainer hello = trainer({{"hello", 1}});
  struct Case {
    std::string term;
    uint32_t k;
    Strings candidates;
    Floats scores;
  };
  // A suggestion scores 3 minus its edit distance: "helo" to "hello" is distance 1, so 2. The term
  // itself is appended with the median of the kept scores, unless it is already among them, as
  // "hello" is at distance 0. With nothing kept, because k is 0 or no word is near, the term
  // stands alone at 1.
  for (const auto& [term, k, candidates, scores] : std::vector<Case>{
           {"helo", 0, {"helo"}, {1.0F}},
           {"helo", 1, {"hello", "helo"}, {2.0F, 2.0F}},
           {"hello", 1, {"hello"}, {3.0F}},
           {"zzzzzzz", 5, {"zzzzzzz"}, {1.0F}},
       }) {
    const CorrectionList list = hello.correctTerm(term, k);
    EXPECT_EQ(list.candidates, candidates) << term;
    EXPECT_EQ(list.scores, scores) << term;
  }
  // Even before a dictionary is built, the lookup returns the term itself.
  EXPECT_EQ(SymPreTrainer(3, 7, false).correctTerm("word", 3).candidates, Strings{"word"});

  // Three kept scores from words at distances 1, 1 and 2.
  const SymPreTrainer three = trainer({{"bat", 3}, {"cab", 2}, {"bad", 1}});
  // "bat" and "cab" are one substitution from "cat" and "bad" is two, giving 2, 2 and 1; their
  // median 2 goes to the appended "cat".
  const CorrectionList odd = three.correctTerm("cat", 3);
  EXPECT_EQ(odd.candidates, (Strings{"bat", "cab", "bad", "cat"}));
  EXPECT_EQ(odd.scores, (Floats{2.0F, 2.0F, 1.0F, 2.0F}));
  // An even number of scores takes the mean of the middle two: (2 + 1) / 2 = 1.5.
  const CorrectionList even = trainer({{"bat", 3}, {"bad", 1}}).correctTerm("cat", 2);
  EXPECT_EQ(even.candidates, (Strings{"bat", "bad", "cat"}));
  EXPECT_EQ(even.scores, (Floats{2.0F, 1.0F, 1.5F}));

  SymPreTrainer compound(3, 7, true);
  // Counts whose product reaches the fixed total make the split probable.
  compound.buildDictionary({{"hello", 4000000000U}, {"world", 4000000000U}});
  // The split costs one inserted space, so "hello world" scores 3 - 1 = 2, and the unsplit term
  // follows at that median.
  const CorrectionList joined = compound.correctTerm("helloworld", 2);
  EXPECT_EQ(joined.candidates, (Strings{"hello world", "helloworld"}));
  EXPECT_EQ(joined.scores, (Floats{2.0F, 2.0F}));
}

TEST(SymPreTrainer, PretrainCountsTokensOnce) {
  SymPreTrainer pretrainer(3, 7, false);
  // Training on no batches must still leave a deletion table rather than a null pointer.
  pretrainer.pretrain({});
  ASSERT_NE(pretrainer.backend().deletes(), nullptr);
  EXPECT_EQ(pretrainer.backend().wordCount(), 0);

  // The first row gives "a" twice and "b" once, and the second batch one more "a", hence 3 and 1.
  // Empty text, blanks and a row without entries add nothing. Text that is not valid UTF-8 is
  // dropped whole, including the words around the bad byte.
  pretrainer.pretrain({{{{"phrase", "a a b"}}, {{"phrase", ""}}, {{"phrase", "   "}}},
                       {{{"phrase", "a"}}, {{"phrase", "bad \xFF byte"}}, {}}});
  EXPECT_EQ(pretrainer.backend().words(), (SymSpell::WordCounts{{"a", 3}, {"b", 1}}));
  // Counts add up over calls: "b" goes from 1 to 2 while "a" keeps 3. The comma counts as a token
  // of its own.
  pretrainer.pretrain({{{{"phrase", "b, c"}}}});
  EXPECT_EQ(pretrainer.backend().words(),
            (SymSpell::WordCounts{{"a", 3}, {"b", 2}, {",", 1}, {"c", 1}}));
}

TEST(SymPreTrainer, ArchiveRoundTrip) {
  SymPreTrainer pretrainer(3, 7, false);
  pretrainer.pretrain({{{{"phrase", "hello world, help yellow"}}}});
  const auto tree = testing::throughBytes(pretrainer.toArchive());
  const SymPreTrainer read(*tree);
  EXPECT_EQ(read.maxEditDistance(), 3U);
  EXPECT_EQ(read.prefixLength(), 7U);
  EXPECT_FALSE(read.useWordSegmentation());
  // Equal corrections show that the dictionary survived as well as the three settings.
  for (const std::string term : {"helo", "wrld", "hello", ",", "xyz"}) {
    const auto expected = pretrainer.correctTerm(term, 3);
    const auto actual = read.correctTerm(term, 3);
    EXPECT_EQ(actual.candidates, expected.candidates) << term;
    EXPECT_EQ(actual.scores, expected.scores) << term;
  }

  // Copies every entry but one, so the failure below can only come from the absent key.
  auto lacking = ar::Map::make();
  for (const auto& [key, node] : tree->map()) {
    if (key != "use_word_segmentation") {
      lacking->set(key, node);
    }
  }
  // The object needs a name: SymPreTrainer(*lacking); as a statement would declare a pointer
  // called lacking instead of calling the constructor.
  testing::expectError<std::out_of_range>([&] { SymPreTrainer broken(*lacking); },
                                          "Map contains no value for key 'use_word_segmentation'.");
  testing::expectError<std::invalid_argument>([&] { SymPreTrainer(3, 3, false); }, "prefixLength");
}

// Starts from a null pointer, so the archive has to create the object. Incomplete input surfaces
// as an exception from the read.
std::shared_ptr<SymPreTrainer> fromBinary(const std::string& bytes) {
  std::istringstream stream(bytes);
  ar::BinaryInputArchive archive(stream);
  std::shared_ptr<SymPreTrainer> pretrainer;
  archive(pretrainer);
  return pretrainer;
}

TEST(SymPreTrainer, ReadsTheOlderBinaryForm) {
  testing::ByteWriter out;
  // The high bit marks a shared pointer met for the first time; the low bits are its id, 1.
  out.u32(0x80000001);
  testing::LegacySpellEngine().write(out);
  // The settings follow the engine: maximum edit distance, prefix length, then one byte for word
  // segmentation.
  out.u32(2).u32(7).byte(1);
  const auto pretrainer = fromBinary(out.bytes());
  EXPECT_EQ(pretrainer->maxEditDistance(), 2U);
  EXPECT_EQ(pretrainer->prefixLength(), 7U);
  EXPECT_TRUE(pretrainer->useWordSegmentation());
  EXPECT_EQ(pretrainer->backend().words(), (SymSpell::WordCounts{{"hello", 10}, {"help", 7}}));
  EXPECT_EQ(pretrainer->backend().deletes()->size(), 2U);
  EXPECT_EQ(pretrainer->backend().distanceAlgorithm(), LevenshteinDistance);

  // Every proper prefix must fail, even one that lacks just the final flag byte, so no field may
  // quietly take a default.
  for (size_t length = 0; length < out.bytes().size(); length++) {
    EXPECT_ANY_THROW(fromBinary(out.bytes().substr(0, length))) << length;
  }
  std::ostringstream sink;
  // The binary form can be read but not written: saving the same object throws.
  ar::BinaryOutputArchive archive(sink);
  EXPECT_THROW(archive(pretrainer), std::runtime_error);
}

std::vector<Strings> tokensOf(const std::vector<CandidateSentence>& sentences) {
  std::vector<Strings> tokens;
  for (const auto& sentence : sentences) {
    tokens.push_back(sentence.tokens);
  }
  return tokens;
}

TEST(SymPreTrainerCandidates, BeamSearchOverTokens) {
  const SymPreTrainer pretrainer = trainer({{"hello", 1}, {"world", 1}, {"jello", 1}});
  // "jello" is also within reach of "helo", at distance 2, but k = 1 keeps just the best word.
  // "world" matches exactly at 3 and is not listed twice.
  const auto corrections = pretrainer.correctTokens({"helo", "world"}, 1);
  EXPECT_EQ(corrections.candidates, (std::vector<Strings>{{"hello", "helo"}, {"world"}}));
  EXPECT_EQ(corrections.scores, (std::vector<Floats>{{2.0F, 2.0F}, {3.0F}}));

  // Each token has its correction and itself at 2, so all four combinations tie and the beam of 2
  // keeps the first two. The input sentence comes last, with 1 / 2 for each of its two tokens.
  const auto beam = pretrainer.generateCandidates({"helo", "wrld"}, 1, 2, false);
  EXPECT_EQ(tokensOf(beam),
            (std::vector<Strings>{{"hello", "world"}, {"hello", "wrld"}, {"helo", "wrld"}}));
  EXPECT_EQ(beam.back().scores, (Floats{0.5F, 0.5F}));

  // A beam of 0 keeps no corrected sentence and leaves the input alone, at 1 / 3 per token.
  const auto none = pretrainer.generateCandidates({"helo", "wrld", "x"}, 1, 0, false);
  EXPECT_EQ(tokensOf(none), (std::vector<Strings>{{"helo", "wrld", "x"}}));
  EXPECT_EQ(none[0].scores, (Floats{1.0F / 3, 1.0F / 3, 1.0F / 3}));

  // Without tokens there are still two sentences, one empty beam and then the empty input.
  const auto empty = pretrainer.generateCandidates({}, 1, 1, false);
  EXPECT_EQ(tokensOf(empty), (std::vector<Strings>{{}, {}}));

  // "hello" heads its own list; "jello" follows it.
  EXPECT_EQ(tokensOf(pretrainer.generateCandidates({"hello"}, 2, 5, true)),
            (std::vector<Strings>{{"hello"}, {"hello"}}));
  // With the flag off, "hello" at 3 does not end the expansion, so "jello" at 2 is kept too. The
  // last "hello" is the input again.
  EXPECT_EQ(tokensOf(pretrainer.generateCandidates({"hello"}, 2, 5, false)),
            (std::vector<Strings>{{"hello"}, {"jello"}, {"hello"}}));
  // "jellp" comes last in its list (jello 2, hello 1, then itself at the
  // median 1.5), so every entry is expanded and sorted by score.
  EXPECT_EQ(tokensOf(pretrainer.generateCandidates({"jellp"}, 2, 5, true)),
            (std::vector<Strings>{{"jello"}, {"jellp"}, {"hello"}, {"jellp"}}));
}

// Flattens the rows so that order can be compared; each query row must hold exactly one entry.
std::vector<std::pair<std::string, std::string>> entries(const MapInputBatch& rows) {
  std::vector<std::pair<std::string, std::string>> flat;
  for (const auto& row : rows) {
    EXPECT_EQ(row.size(), 1U);
    flat.emplace_back(row.begin()->first, row.begin()->second);
  }
  return flat;
}

TEST(SymPreTrainerCandidates, CandidateQueriesOfABatch) {
  const SymPreTrainer pretrainer = trainer({{"hello", 1}, {"world", 1}});
  using Rows = std::vector<std::pair<std::string, std::string>>;

  // Offsets are running end positions: row 0 owns queries 0 and 1, row 1 owns 2 and 3. A correctly
  // spelled row also yields two, its best sentence and the input.
  const auto two =
      pretrainer.generateCandidateQueries({{{"q", "helo world"}}, {{"q", "hello world"}}});
  EXPECT_EQ(two.offsets, (std::vector<uint32_t>{2, 4}));
  EXPECT_EQ(
      entries(two.queries),
      (Rows{
          {"q", "hello world"}, {"q", "helo world"}, {"q", "hello world"}, {"q", "hello world"}}));

  // The input query is rebuilt from its tokens, so outer blanks vanish and the comma gets a space
  // on either side.
  const auto punctuation = pretrainer.generateCandidateQueries({{{"q", " hello,world  "}}});
  EXPECT_EQ(entries(punctuation.queries).back(),
            (std::pair<std::string, std::string>{"q", "hello , world"}));

  const auto empty = pretrainer.generateCandidateQueries({});
  EXPECT_TRUE(empty.offsets.empty());
  EXPECT_TRUE(empty.queries.empty());

  // Rows without usable text still yield two empty queries each, which keeps the offsets aligned
  // with the input rows. A row with no entry gets an empty key as well.
  const auto blank = pretrainer.generateCandidateQueries({{{"q", "  "}}, {}, {{"q", "\xFF"}}});
  EXPECT_EQ(blank.offsets, (std::vector<uint32_t>{2, 4, 6}));
  EXPECT_EQ(entries(blank.queries),
            (Rows{{"q", ""}, {"q", ""}, {"", ""}, {"", ""}, {"q", ""}, {"q", ""}}));

  // The queries carry the key that comes first in the map's own iteration order, so the expected
  // key is taken from the map itself.
  const MapInput two_entries{{"a", "helo"}, {"b", "world"}};
  const std::string first_key = two_entries.begin()->first;
  const auto first = pretrainer.generateCandidateQueries({two_entries});
  for (const auto& [key, text] : entries(first.queries)) {
    EXPECT_EQ(key, first_key);
  }

  MapInputBatch many;
  for (int i = 0; i < 200; i++) {
    many.push_back({{"q", i % 2 ? "helo wrld" : "hello"}});
  }
  const auto batch = pretrainer.generateCandidateQueries(many);
  ASSERT_EQ(batch.queries.size(), 400U);
  EXPECT_EQ(batch.offsets.back(), 400U);
  // Row 1 is the first odd row; at two queries per row its pair starts at index 2.
  EXPECT_EQ(batch.queries[2].at("q"), "hello world");
  EXPECT_EQ(batch.queries[3].at("q"), "helo wrld");
}

TEST(SymPreTrainerCandidates, ALookupFailureInTheLoopReachesTheCaller) {
  const SymPreTrainer pretrainer = trainer({{"hello", 1}});
  // The dictionary was built for distance 3. Raising just this setting to 5 leaves the archive
  // readable, and the mismatch shows up once a term is looked up.
  const auto tree = testing::withEntry(pretrainer.toArchive(), "max_edit_distance", ar::u64(5));
  const SymPreTrainer broken(*tree);
  MapInputBatch queries(16, MapInput{{"q", "helo"}});
  testing::expectError<std::invalid_argument>([&] { broken.generateCandidateQueries(queries); },
                                              "maxEditDistance");
}

TEST(SymPreTrainerMerge, TopPairsByScore) {
  const std::vector<std::vector<uint32_t>> ids{{1, 2}, {2, 3}};
  const std::vector<std::vector<float>> scores{{0.9F, 0.5F}, {0.7F, 0.95F}};
  struct Case {
    uint32_t k;
    std::vector<uint32_t> indices;
    Floats values;
  };
  // By falling score the four pairs give ids 3, 1, 2, 2. Id 2 occurs in both lists and keeps both
  // entries, 0.7 and 0.5. A k beyond four returns all four.
  for (const auto& [k, indices, values] : std::vector<Case>{
           {3, {3, 1, 2}, {0.95F, 0.9F, 0.7F}},
           {4, {3, 1, 2, 2}, {0.95F, 0.9F, 0.7F, 0.5F}},
           {9, {3, 1, 2, 2}, {0.95F, 0.9F, 0.7F, 0.5F}},
           {0, {}, {}},
       }) {
    const auto merged = SymPreTrainer::mergeCandidateResults(ids, scores, k);
    EXPECT_EQ(merged.indices, indices) << k;
    EXPECT_EQ(merged.values, values) << k;
  }
  // The first call is one score short within a list, the second lacks a whole list of scores.
  EXPECT_THROW(SymPreTrainer::mergeCandidateResults(ids, {{0.9F, 0.5F}, {0.7F}}, 3),
               std::invalid_argument);
  EXPECT_THROW(SymPreTrainer::mergeCandidateResults(ids, {{0.9F, 0.5F}}, 3), std::invalid_argument);
  // Surplus scores are tolerated: id 1 pairs with 0.5, and 0.25 is ignored because it has no id.
  EXPECT_EQ(SymPreTrainer::mergeCandidateResults({{1}}, {{0.5F, 0.25F}}, 3).indices,
            (std::vector<uint32_t>{1}));
}

}  // namespace
}  // namespace kestrin::automl::pax
