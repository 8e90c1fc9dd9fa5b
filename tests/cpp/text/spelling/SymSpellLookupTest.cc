/*
 * Tests what the spelling engine answers: single-word lookups, compound lookups and the
 * segmentation of text without spaces. Small dictionaries pin exact terms, distances and counts;
 * random ones are compared with a scan of all words or with a distance computed anew. A recorded
 * report then covers results that depend on the order inside the index. Its words and queries come
 * from the random helpers here, so changing what those helpers draw also changes what the recorded
 * file is compared with.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "common/ArchiveBytes.h"
#include "common/ArchiveEdits.h"
#include "common/ExpectError.h"
#include "text/spelling/SymSpell.h"
#include "text/spelling/distance/DamerauOSA.h"
#include "text/spelling/lookup/SpellVerbosity.h"
#include "utils/ParallelLoop.h"
#include "utils/SafeFileIO.h"
#include "utils/random/Random.h"

namespace kestrin {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of SpellSuggestion, outside the unnamed one.
void PrintTo(const SpellSuggestion& suggestion, std::ostream* out) {
  *out << "(" << suggestion.term << ", " << suggestion.distance << ", " << suggestion.count << ")";
}

namespace {

using Suggestions = std::vector<SpellSuggestion>;

SymSpell wordsEngine(const std::vector<std::pair<std::string, int64_t>>& words,
                     int32_t distance = 2, int32_t prefix = 7) {
  // Threshold 1 lets each positive count in at once, and without a staging area the deletes go
  // straight into the index.
  SymSpell engine(16, distance, prefix, 1, 5);
  for (const auto& [word, count] : words) {
    engine.createDictionaryEntry(word, count);
  }
  return engine;
}

SymSpell helloEngine() {
  return wordsEngine({{"hello", 10}, {"help", 7}, {"hell", 7}, {"yellow", 3}, {"jello", 12}});
}

TEST(SpellSuggestion, OrdersByDistanceThenCountThenBytes) {
  std::vector<SpellSuggestion> suggestions{{"b", 1, 5}, {"a", 1, 5},        {"z", 0, 1},
                                           {"c", 1, 9}, {"\xC3\xA9", 1, 5}, {"ab", 1, 5}};
  // Smaller distances come first, then larger counts, then terms by unsigned bytes, which puts the
  // letter starting with 0xC3 after "b".
  std::sort(suggestions.begin(), suggestions.end());
  EXPECT_EQ(
      suggestions,
      (Suggestions{
          {"z", 0, 1}, {"c", 1, 9}, {"a", 1, 5}, {"ab", 1, 5}, {"b", 1, 5}, {"\xC3\xA9", 1, 5}}));
}

TEST(SymSpellLookup, VerbositiesOnTheHelloDictionary) {
  const SymSpell engine = helloEngine();
  struct Case {
    std::string input;
    SpellVerbosity verbosity;
    int32_t distance;
    bool includeUnknown;
    Suggestions expected;
  };
  using enum SpellVerbosity;
  // Top gives one best word, Closest those at the smallest distance found, All those within the
  // limit. "hellp" is one edit from three words, and "hello" leads by its count of 10. With
  // includeUnknown an empty result becomes the input itself, with count 0 and one more than the
  // limit as distance: "xyz" gives 3 at limit 2, "hellp" 1 at limit 0. "hellooooo" has 9 bytes, 3
  // more than the longest word, and so finds nothing.
  for (const auto& [input, verbosity, distance, includeUnknown, expected] : std::vector<Case>{
           {"hello", Top, 2, false, {{"hello", 0, 10}}},
           {"hello", Closest, 2, false, {{"hello", 0, 10}}},
           {"hello",
            All,
            2,
            false,
            {{"hello", 0, 10}, {"jello", 1, 12}, {"hell", 1, 7}, {"help", 2, 7}, {"yellow", 2, 3}}},
           {"hellp", Top, 2, false, {{"hello", 1, 10}}},
           {"hellp", Closest, 2, false, {{"hello", 1, 10}, {"hell", 1, 7}, {"help", 1, 7}}},
           {"hellp",
            All,
            2,
            false,
            {{"hello", 1, 10}, {"hell", 1, 7}, {"help", 1, 7}, {"jello", 2, 12}}},
           {"ehllo", All, 2, false, {{"hello", 1, 10}, {"jello", 2, 12}, {"hell", 2, 7}}},
           {"xyz", Top, 2, false, {}},
           {"xyz", Top, 2, true, {{"xyz", 3, 0}}},
           {"hellp", Top, 0, false, {}},
           {"hellp", Top, 0, true, {{"hellp", 1, 0}}},
           {"hello", All, 0, false, {{"hello", 0, 10}}},
           {"helloooooo", All, 2, true, {{"helloooooo", 3, 0}}},
           {"hellooooo", All, 2, false, {}},
           {"y", Closest, 2, false, {}},
       }) {
    EXPECT_EQ(engine.lookup(input, verbosity, distance, includeUnknown), expected)
        << input << " " << static_cast<int>(verbosity) << " " << distance;
  }
  // Without a limit the engine's own maximum of 2 applies; a limit above it or below 0 is refused.
  EXPECT_EQ(engine.lookup("hellp", Top), (Suggestions{{"hello", 1, 10}}));
  for (const int32_t bad : {3, -1}) {
    testing::expectError<std::invalid_argument>([&] { engine.lookup("hello", Top, bad); },
                                                "maxEditDistance");
  }
}

// An engine measures by Levenshtein only when its saved form asks for it.
SymSpell levenshteinEngine(const SymSpell& engine) {
  return SymSpell::fromArchive(*testing::withEntry(engine.toArchive(), "distance_algorithm",
                                                   ar::str("LevenshteinDistance")));
}

TEST(SymSpellLookup, LevenshteinCountsATranspositionAsTwoEdits) {
  const SymSpell damerau = helloEngine();
  const SymSpell levenshtein = levenshteinEngine(damerau);
  ASSERT_EQ(levenshtein.distanceAlgorithm(), LevenshteinDistance);
  using enum SpellVerbosity;
  EXPECT_EQ(damerau.lookup("ehllo", All, 2),
            (Suggestions{{"hello", 1, 10}, {"jello", 2, 12}, {"hell", 2, 7}}));
  // Swapping the first two letters now costs 2, so "hello" ties with "jello" and falls behind its
  // larger count of 12, while "hell" at 3 edits drops out.
  EXPECT_EQ(levenshtein.lookup("ehllo", All, 2), (Suggestions{{"jello", 2, 12}, {"hello", 2, 10}}));
}

TEST(SymSpellLookup, WithoutADeleteIndexOnlyTheExactWord) {
  SymSpell engine(16, 2, 7, 1, 5);
  DeleteStaging staging(16);
  // The staging area is never committed, so there is no index through which a near miss could be
  // found; the exact word does not need one.
  engine.createDictionaryEntry("hello", 10, &staging);
  EXPECT_EQ(engine.deletes(), nullptr);
  using enum SpellVerbosity;
  EXPECT_EQ(engine.lookup("hello", All), (Suggestions{{"hello", 0, 10}}));
  EXPECT_EQ(engine.lookup("hellp", All), Suggestions{});
  EXPECT_EQ(engine.lookup("hellp", All, 2, true), (Suggestions{{"hellp", 3, 0}}));
}

// The index keeps its own copy of every word's count; a suggestion must
// carry the count as it stands, however the word and its count came in.
TEST(SymSpellLookup, SuggestionsCarryTheCountsAsTheyStand) {
  using enum SpellVerbosity;
  SymSpell direct(16, 2, 7, 1, 5);
  direct.createDictionaryEntry("hello", 10);
  // The word is already indexed with count 10 when 5 more arrive, and the suggestion must show 15.
  direct.createDictionaryEntry("hello", 5);
  EXPECT_EQ(direct.lookup("hellp", Top), (Suggestions{{"hello", 1, 15}}));

  SymSpell staged(16, 2, 7, 2, 5);
  DeleteStaging staging(16);
  // With threshold 2 the first count of 1 stays below. The next makes 3 and stages the deletes, 4
  // more come while they wait, and after the commit the suggestion must show 7, not 3.
  staged.createDictionaryEntry("hello", 1, &staging);
  staged.createDictionaryEntry("hello", 2, &staging);
  staged.createDictionaryEntry("hello", 4, &staging);
  staged.commitStaging(staging);
  EXPECT_EQ(staged.lookup("hellp", Top), (Suggestions{{"hello", 1, 7}}));
  staged.createDictionaryEntry("hello", 3);
  EXPECT_EQ(staged.lookup("hellp", Top), (Suggestions{{"hello", 1, 10}}));

  // A saved form whose delete lists name words its word map lacks.
  SymSpell unknown = SymSpell::fromArchive(
      *testing::withEntry(helloEngine().toArchive(), "words", ar::mapStrI64({{"jello", 12}})));
  // Words known only from the delete lists are suggested with count 0, so their tie falls to byte
  // order.
  EXPECT_EQ(unknown.lookup("hellp", Closest),
            (Suggestions{{"hell", 1, 0}, {"hello", 1, 0}, {"help", 1, 0}}));
  DeleteStaging later(16);
  // "help" gets a count while its deletes are only staged. The index already names it, so the
  // count must show before the commit; after the commit has brought its deletes in again, it must
  // still appear once.
  unknown.createDictionaryEntry("help", 6, &later);
  EXPECT_EQ(unknown.lookup("hellp", Top), (Suggestions{{"help", 1, 6}}));
  unknown.commitStaging(later);
  EXPECT_EQ(unknown.lookup("hellp", Closest),
            (Suggestions{{"help", 1, 6}, {"hell", 1, 0}, {"hello", 1, 0}}));
}

// Every dictionary word within the limit, by the engine's own distance.
Suggestions bruteForce(const SymSpell& engine, const std::string& input, int32_t limit) {
  // Measures by DamerauOSA directly, so it fits only engines that use this algorithm.
  DamerauOSA distance;
  Suggestions found;
  for (const auto& [word, count] : engine.words()) {
    const auto d = static_cast<int32_t>(distance.distance(input, word));
    if (d <= limit) {
      found.push_back({word, d, count});
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string randomWord(std::mt19937& generator, int minLength, int maxLength,
                       const std::string& alphabet = "abcde\xC3\xA9") {
  const int length = random::uniformInt(generator, minLength, maxLength);
  std::string word;
  for (int i = 0; i < length; i++) {
    // The two bytes of the accented letter are drawn separately, so words need not be valid UTF-8.
    word += alphabet[random::uniformInt<size_t>(generator, 0, alphabet.size() - 1)];
  }
  return word;
}

std::string nearMiss(std::mt19937& generator, std::string word) {
  const int edits = random::uniformInt(generator, 0, 3);
  for (int e = 0; e < edits; e++) {
    // The position may equal the length, where only an insertion is possible; the other edits test
    // for it and then change nothing.
    const size_t at = random::uniformInt<size_t>(generator, 0, word.size());
    switch (random::uniformInt(generator, 0, 3)) {
      case 0:
        word.insert(at, 1, 'c');
        break;
      case 1:
        if (at < word.size()) word.erase(at, 1);
        break;
      case 2:
        if (at < word.size()) word[at] = 'b';
        break;
      default:
        if (at + 1 < word.size()) std::swap(word[at], word[at + 1]);
    }
  }
  return word;
}

// Adds 300 random words to the engine and returns them.
std::vector<std::string> addRandomWords(std::mt19937& generator, SymSpell& engine, int minLength,
                                        int maxLength) {
  std::vector<std::string> words;
  for (int i = 0; i < 300; i++) {
    words.push_back(randomWord(generator, minLength, maxLength));
    // Random words can repeat: their counts then add up in the engine, while the returned list
    // keeps each draw.
    engine.createDictionaryEntry(words.back(), random::uniformInt(generator, 1, 5));
  }
  return words;
}

TEST(SymSpellLookup, AllFindsWhatAScanFindsForShortWords) {
  std::mt19937 generator(11);
  SymSpell engine(16, 2, 7, 1, 5);
  // Words of at most 7 bytes fit the prefix length of 7, so their deletes cover the whole word and
  // All has to equal the full scan.
  const auto words = addRandomWords(generator, engine, 1, 7);
  using enum SpellVerbosity;
  for (int round = 0; round < 3000; round++) {
    const std::string input =
        nearMiss(generator, words[random::uniformInt<size_t>(generator, 0, words.size() - 1)]);
    const int32_t limit = random::uniformInt(generator, 0, 2);
    const Suggestions expected = bruteForce(engine, input, limit);
    ASSERT_EQ(engine.lookup(input, All, limit), expected) << input << " " << limit;

    // The scan is sorted by distance, so its front has the smallest one, and Closest must be just
    // the entries that share it.
    Suggestions closest;
    for (const auto& suggestion : expected) {
      if (suggestion.distance == expected.front().distance) {
        closest.push_back(suggestion);
      }
    }
    ASSERT_EQ(engine.lookup(input, Closest, limit), closest) << input << " " << limit;
    // Words can tie in both distance and count, and the order of the delete lists then picks the
    // one Top gives, so the term itself is not compared.
    const Suggestions top = engine.lookup(input, Top, limit);
    ASSERT_EQ(top.size(), closest.empty() ? 0U : 1U) << input;
    if (!top.empty()) {
      EXPECT_EQ(top[0].distance, closest[0].distance) << input;
      EXPECT_EQ(top[0].count, closest[0].count) << input;
    }
  }
}

TEST(SymSpellLookup, LongWordsComeAtTheirStatedDistance) {
  std::mt19937 generator(12);
  // With a prefix of 4 the longer words are indexed by their beginnings only. The test therefore
  // asks that each suggestion be right, by a distance over the whole words, and not that all words
  // within the limit be found.
  SymSpell engine(16, 2, 4, 1, 5);
  const auto words = addRandomWords(generator, engine, 3, 12);
  DamerauOSA distance;
  for (int round = 0; round < 2000; round++) {
    const std::string input =
        nearMiss(generator, words[random::uniformInt<size_t>(generator, 0, words.size() - 1)]);
    for (const auto verbosity :
         {SpellVerbosity::Top, SpellVerbosity::Closest, SpellVerbosity::All}) {
      for (const auto& suggestion : engine.lookup(input, verbosity, 2)) {
        EXPECT_LE(suggestion.distance, 2);
        EXPECT_EQ(suggestion.distance, distance.distance(input, suggestion.term))
            << input << " / " << suggestion.term;
      }
    }
  }
}

TEST(SymSpellLookup, ConcurrentLookupsAgreeWithSerialOnes) {
  const SymSpell engine = helloEngine();
  const std::vector<std::string> inputs{"hellp", "ehllo", "jelly", "yelow", "help", "xyz", "hel"};
  std::vector<Suggestions> serial;
  for (const auto& input : inputs) {
    serial.push_back(engine.lookup(input, SpellVerbosity::All));
  }
  // Sized before the loop starts, so that each call writes only its own element and needs no lock.
  // The 350 lookups go through the 7 inputs 50 times on one const engine.
  std::vector<Suggestions> parallel(inputs.size() * 50);
  parallel::forEach(parallel.size(), [&](size_t i) {
    parallel[i] = engine.lookup(inputs[i % inputs.size()], SpellVerbosity::All);
  });
  for (size_t i = 0; i < parallel.size(); i++) {
    EXPECT_EQ(parallel[i], serial[i % inputs.size()]);
  }
}

void writeSuggestions(std::ostream& out, const Suggestions& suggestions) {
  for (const auto& [term, distance, count] : suggestions) {
    // Suggestions are parted by tabs because a compound term contains spaces itself.
    out << '\t' << term << ' ' << distance << ' ' << count;
  }
  out << '\n';
}

// Every lookup of the queries at two limits and each verbosity, then the
// compound lookup and the segmentation of the queries run together, a line
// each.
std::string lookupReport(const std::string& name, const SymSpell& engine,
                         const std::vector<std::string>& queries) {
  std::ostringstream out;
  for (const auto& query : queries) {
    for (const int32_t limit : {engine.maxDictionaryEditDistance(), 1}) {
      for (const auto verbosity :
           {SpellVerbosity::Top, SpellVerbosity::Closest, SpellVerbosity::All}) {
        out << name << ' ' << verbosityName(verbosity) << ' ' << limit << ' ' << query;
        // Unknown words are included, so a query without a match still puts a distance into the
        // report.
        writeSuggestions(out, engine.lookup(query, verbosity, limit, true));
      }
    }
  }
  // Queries are taken three at a time and a remainder is left out: 80 queries give 26 groups, the
  // last starting at 75.
  for (size_t i = 0; i + 2 < queries.size(); i += 3) {
    // The second and third queries are joined without a space, so the phrase can call for a split
    // as well as for corrections.
    const std::string phrase = queries[i] + " " + queries[i + 1] + queries[i + 2];
    out << name << " compound " << phrase;
    writeSuggestions(out, engine.lookupCompound(phrase));
    const Composition composition = engine.wordSegmentation(queries[i] + queries[i + 1]);
    out << name << " segmentation " << queries[i] << queries[i + 1] << '\t'
        << composition.correctedString << '\t' << composition.distanceSum << '\n';
  }
  return out.str();
}

void expectSameLines(const std::string& actual, const std::string& expected) {
  std::istringstream actualLines(actual);
  std::istringstream expectedLines(expected);
  std::string actualLine;
  std::string expectedLine;
  // The expected text leads the loop. The first missing or different line ends the helper, and the
  // check after the loop catches extra lines.
  for (size_t line = 1; std::getline(expectedLines, expectedLine); line++) {
    ASSERT_TRUE(std::getline(actualLines, actualLine)) << "ends before line " << line;
    ASSERT_EQ(actualLine, expectedLine) << "line " << line;
  }
  EXPECT_FALSE(std::getline(actualLines, actualLine)) << "more lines than recorded";
}

// Lookups on two fixed dictionaries, recorded from an earlier build of the
// engine. The order of each delete list decides Top's ties and the order in
// which words are met, and the lists are built three ways (through a
// staging area, directly, from a saved form), so a change in how the index
// keeps them shows here even where a scan would agree.
TEST(SymSpellLookup, AgreesWithTheRecordedLookupsOfFixedDictionaries) {
  // Both dictionaries and the queries come from this one generator, so an added, dropped or
  // reordered draw changes everything after it and no longer fits the recorded file.
  std::mt19937 generator(116);
  std::vector<std::string> loadedWords;
  std::string file;
  for (int i = 0; i < 1500; i++) {
    loadedWords.push_back(randomWord(generator, 1, 9, "abcdefgh\xC3\xA9"));
    file += loadedWords.back() + " " + std::to_string(random::uniformInt(generator, 1, 4)) + "\n";
  }
  SymSpell loaded(16, 2, 7, 1, 5);
  std::istringstream stream(file);
  ASSERT_TRUE(loaded.loadDictionary(stream, 0, 1, ' '));

  // A short prefix and a narrow hash mask: long words meet the spent-prefix
  // test, and many deletes share a hash.
  SymSpell direct(16, 2, 4, 2, 16);
  std::vector<std::string> directWords;
  for (int i = 0; i < 1500; i++) {
    directWords.push_back(randomWord(generator, 2, 12, "abcdefgh\xC3\xA9"));
    // With threshold 2 a word drawn only once with count 1 stays out of the dictionary, so a query
    // may be made from a word the engine does not offer.
    direct.createDictionaryEntry(directWords.back(), random::uniformInt(generator, 1, 3));
  }

  std::vector<std::string> queries;
  for (const auto* words : {&loadedWords, &directWords}) {
    for (int i = 0; i < 40; i++) {
      // Forty near misses from each list make 80 queries, and both engines are asked all of them,
      // including those made from the other's words.
      queries.push_back(nearMiss(
          generator, (*words)[random::uniformInt<size_t>(generator, 0, words->size() - 1)]));
    }
  }

  std::ifstream recordedFile = util::openInputFile(
      std::string(KESTRIN_TEST_DATA_DIR) + "/spelling_lookups.txt", std::ios::binary);
  const std::string recorded(std::istreambuf_iterator<char>(recordedFile), {});
  const std::string loadedReport = lookupReport("loaded", loaded, queries);
  expectSameLines(loadedReport + lookupReport("direct", direct, queries), recorded);
  const SymSpell reread = SymSpell::fromArchive(*testing::throughBytes(loaded.toArchive()));
  // The reread engine reports under the name "loaded" too, since the name is part of each compared
  // line.
  expectSameLines(lookupReport("loaded", reread, queries), loadedReport);
}

TEST(SymSpellCompound, MergesSplitsAndCorrects) {
  const SymSpell engine = wordsEngine({{"hello", 100}, {"world", 200}});
  struct Case {
    std::string input;
    SpellSuggestion expected;
  };
  // The expected counts fit the total 1024908267229 scaled by each word's count over that total
  // and cut to an integer: 100 comes out as 99 through rounding, and 100 * 200 / total as 0. Empty
  // input keeps the whole total. Dropped bytes count as edits, so the comma costs 1 and " , ."
  // costs its 4 bytes. An unknown "q" stays as it is, with count 0.
  for (const auto& [input, expected] : std::vector<Case>{
           {"helo wrld", {"hello world", 2, 0}},
           {"hel lo", {"hello", 1, 99}},
           {"", {"", 0, 1024908267229}},
           {" , .", {"", 4, 1024908267229}},
           {"hello, world", {"hello world", 1, 0}},
           {"hello ", {"hello", 1, 99}},
           {"q", {"q", 0, 0}},
       }) {
    EXPECT_EQ(engine.lookupCompound(input, 2), std::vector<SpellSuggestion>{expected}) << input;
  }
  EXPECT_EQ(engine.lookupCompound("helo wrld"), engine.lookupCompound("helo wrld", 2));

  const SymSpell five = wordsEngine({{"five", 5}});
  EXPECT_EQ(five.lookupCompound("five"), (std::vector<SpellSuggestion>{{"five", 0, 4}}));
  // A limit above the engine's 2 is refused when there is a term to look up; empty input has none,
  // so there the same limit passes and one suggestion comes back.
  testing::expectError<std::invalid_argument>([&] { five.lookupCompound("five", 3); },
                                              "maxEditDistance");
  EXPECT_EQ(five.lookupCompound("", 3).size(), 1U);
}

TEST(SymSpellCompound, SplitsOnlyTermsNotFoundExactly) {
  // The counts multiply to well above the total, so a split is probable.
  const SymSpell engine = wordsEngine({{"hello", 10},
                                       {"hel", 2000000000000},
                                       {"lo", 2000000000000},
                                       {"the", 2000000000000},
                                       {"cat", 2000000000000}});
  // Splitting into "hel lo" would give a far larger count, but a term found exactly is left whole.
  EXPECT_EQ(engine.lookupCompound("hello", 2)[0].term, "hello");
  // The split scores about 2e12 * 2e12 / 1.02e12, or 3.9e12, and costs one edit for the space.
  const SpellSuggestion split = engine.lookupCompound("thecat", 2)[0];
  EXPECT_EQ(split.term, "the cat");
  EXPECT_EQ(split.distance, 1);
}

TEST(SymSpellCompound, PairCountsSteerTheSplit) {
  // "abcd" is one edit from "abxd" and from the split "ab cd"; at equal
  // distance the split needs a larger count, which only a pair count gives.
  SymSpell engine = wordsEngine({{"ab", 5}, {"cd", 5}, {"abxd", 1000}});
  // Without a pair count the split is worth next to nothing against the 1000 of "abxd".
  EXPECT_EQ(engine.lookupCompound("abcd", 2)[0].term, "abxd");
  std::istringstream pairs("ab cd 5000\n");
  // Pair counts can be loaded into a finished engine and act from the next lookup on. The 5000
  // outweighs the 1000 and comes back as 4999, cut like the single counts.
  engine.loadBigramCounts(pairs, 0, 2, ' ');
  EXPECT_EQ(engine.lookupCompound("abcd", 2)[0], (SpellSuggestion{"ab cd", 1, 4999}));
}

TEST(SymSpellSegmentation, InsertsSpacesByProbability) {
  const SymSpell engine = wordsEngine({{"the", 100}, {"cat", 50}});
  // A known word scores the log10 of its count over the total, and a segmentation the sum of its
  // parts: for "the cat" that is -10.0107 - 10.3117 = -20.3224.
  const double r = 1.0 / 1024908267229.0;
  const double pair = std::log10(100 * r) + std::log10(50 * r);
  struct Case {
    std::string input;
    int32_t length;
    std::string segmented;
    int32_t distance;
    double logSum;
  };
  // The length limits a single part. At 4, " cat" is one part and its leading space costs nothing.
  // At 3 it does not fit, so the space becomes a part of its own, scored 10 * r, and the result
  // has two spaces and one edit.
  for (const auto& [input, length, segmented, distance, logSum] : std::vector<Case>{
           {"thecat", 3, "the cat", 1, pair},
           {"the cat", 4, "the cat", 0, pair},
           {"the cat", 3, "the  cat", 1, pair + std::log10(10 * r)},
       }) {
    const Composition composition = engine.wordSegmentation(input, 0, length);
    EXPECT_EQ(composition.segmentedString, segmented) << input;
    EXPECT_EQ(composition.correctedString, segmented) << input;
    EXPECT_EQ(composition.distanceSum, distance) << input;
    EXPECT_NEAR(composition.probabilityLogSum, logSum, 1e-9) << input;
  }
  EXPECT_NEAR(pair, -20.3224, 1e-4);
  // Fixed numbers check the expressions above: -20.3224 plus log10(10 * r), which is -11.0107,
  // gives -31.3331.
  EXPECT_NEAR(engine.wordSegmentation("the cat", 0, 3).probabilityLogSum, -31.3331, 1e-4);
  EXPECT_EQ(engine.wordSegmentation("thecat").correctedString, "the cat");

  // No part can be formed from empty input or with a part length of 0, so the composition comes
  // back empty instead of failing.
  for (const auto& [input, length] :
       std::vector<std::pair<std::string, int32_t>>{{"", 3}, {"thecat", 0}}) {
    const Composition empty = engine.wordSegmentation(input, 0, length);
    EXPECT_EQ(empty.segmentedString, "");
    EXPECT_EQ(empty.correctedString, "");
    EXPECT_EQ(empty.distanceSum, 0);
    EXPECT_EQ(empty.probabilityLogSum, 0.0);
  }
}

TEST(SymSpellSegmentation, CorrectsUnknownParts) {
  const SymSpell engine = wordsEngine({{"the", 100}, {"cat", 50}});
  // One edit is the space put in after "the", the other the swap that turns "cta" into "cat". The
  // segmented string keeps the input's own letters; only the corrected one has the swap.
  const Composition composition = engine.wordSegmentation("thecta", 2, 6);
  EXPECT_EQ(composition.correctedString, "the cat");
  EXPECT_EQ(composition.segmentedString, "the cta");
  EXPECT_EQ(composition.distanceSum, 2);
  testing::expectError<std::invalid_argument>([&] { engine.wordSegmentation("x", 5, 3); },
                                              "maxEditDistance");
}

}  // namespace
}  // namespace kestrin
