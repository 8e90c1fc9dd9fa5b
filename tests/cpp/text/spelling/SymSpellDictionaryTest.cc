/*
 * Tests how words get into the spelling engine: construction checks, delete hashes, counting
 * against a threshold, staging, and loading from word lines, pair lines and plain text. A word's
 * count decides whether it enters the dictionary; when it does, its deletes go straight into the
 * index or wait in a staging area until a commit. The loaders read from strings, so each case
 * shows the exact line next to the counts that must come of it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/ExpectError.h"
#include "common/MemoryLimit.h"
#include "text/spelling/SymSpell.h"
#include "text/spelling/WordExtraction.h"
#include "utils/random/Random.h"

namespace kestrin {
namespace {

using Words = std::unordered_set<std::string>;

TEST(SymSpellConstruction, ChecksTheArgumentsInOrder) {
  struct Case {
    int32_t capacity, distance, prefix, threshold;
    uint8_t level;
    std::string error;
  };
  // The first three rows have one bad argument each: a prefix equal to the distance, a prefix of
  // 0, and a level above 16. The later rows have several, and each repairs the one reported
  // before, so the checks run in the order capacity, distance, prefix, threshold, level.
  for (const auto& [capacity, distance, prefix, threshold, level, error] : std::vector<Case>{
           {82765, 2, 2, 1, 5, "prefixLength"},
           {82765, 2, 0, 1, 5, "prefixLength"},
           {82765, 2, 3, 1, 17, "compactLevel"},
           {-1, -1, 0, -1, 17, "initialCapacity"},
           {0, -1, 0, -1, 17, "maxDictionaryEditDistance"},
           {0, 0, 0, -1, 17, "prefixLength"},
           {0, 0, 1, -1, 17, "countThreshold"},
       }) {
    testing::expectError<std::invalid_argument>(
        [&] { SymSpell engine(capacity, distance, prefix, threshold, level); }, error);
  }
  struct Mask {
    uint8_t level;
    uint32_t mask;
  };
  // A mask is INT32_MAX shifted right by the level with its two low bits cleared: at level 5,
  // 0x7FFFFFFF becomes 0x03FFFFFF and then 0x03FFFFFC.
  for (const auto& [level, mask] :
       std::vector<Mask>{{0, 0x7FFFFFFC}, {5, 0x03FFFFFC}, {16, 0x00007FFC}}) {
    SymSpell engine(82765, 0, 1, 0, level);
    EXPECT_EQ(engine.compactMask(), mask);
  }
  SymSpell engine(82765, 2, 3, 1, 5);
  EXPECT_EQ(engine.maxDictionaryEditDistance(), 2);
  EXPECT_EQ(engine.prefixLength(), 3);
  EXPECT_EQ(engine.countThreshold(), 1);
  EXPECT_EQ(engine.distanceAlgorithm(), DamerauOSADistance);
  EXPECT_EQ(engine.maxDictionaryWordLength(), 0U);
  EXPECT_EQ(engine.deletes(), nullptr);
  EXPECT_EQ(engine.minBigramCount(), INT64_MAX);
}

// Every slot of the words' table, a word and a count in each and up to
// twice as many slots as words, is allocated at construction: a capacity
// the machine cannot hold is refused before that, naming it.
TEST(SymSpellConstruction, RefusesACapacityTheMachineCannotGive) {
  if (!kestrin::testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  struct Case {
    int32_t capacity;
    uint64_t extra_bytes;
  };
  // The type is widened before the shift because 20 << 30 does not fit an int. With a 32-byte
  // string and an 8-byte count a slot takes 40 bytes, so 2^28 words need 10 GiB against the 6 GiB
  // given, and 2^29 words need 20 GiB before any spare slot.
  for (const auto& [capacity, extra_bytes] : std::vector<Case>{
           {INT32_MAX, uint64_t{256} << 20},
           {1 << 28, uint64_t{6} << 30},
           {1 << 29, uint64_t{20} << 30},
           {INT32_MAX, uint64_t{20} << 30},
       }) {
    EXPECT_TRUE(kestrin::testing::refusedWithinMemory(
        extra_bytes, [&] { SymSpell engine(capacity, 2, 7, 1, 5); },
        "Invalid parameter: initialCapacity asks for "))
        << capacity << " words within " << extra_bytes << " bytes";
  }
}

TEST(SymSpellDeletes, HashesAndDeletesOfBytes) {
  SymSpell engine(16, 2, 7, 1, 5);
  EXPECT_EQ(engine.deleteHash("abc"), 0x0247E90B);
  EXPECT_EQ(engine.deleteHash("\xC3\xA9"), 0x00FA68C2);
  // Empty text leaves the start value under the mask, 0x011C9DC4. The two low bits, which the mask
  // clears, carry the length up to 3, so "abc" ends in binary 11. The mask also clears the sign
  // bit, which keeps hashes from being negative.
  EXPECT_EQ(engine.deleteHash(""), static_cast<int32_t>(0x811C9DC5 & 0x03FFFFFC));
  for (const std::string text : {"a", "ab", "abcdef", "\xFF\xFE"}) {
    EXPECT_GE(engine.deleteHash(text), 0);
    EXPECT_EQ(engine.deleteHash(text) & 3, static_cast<int32_t>(std::min<size_t>(text.size(), 3)));
  }

  EXPECT_EQ(engine.prefixDeletes("ab"), (Words{"", "ab", "a", "b"}));
  EXPECT_EQ(engine.prefixDeletes("a"), (Words{"", "a"}));
  // The empty string is a delete only of words no longer than the distance, so the three bytes of
  // "aab" have none. Removing either "a" gives the same "ab", which the set holds once.
  EXPECT_EQ(engine.prefixDeletes("aab"), (Words{"aab", "ab", "aa", "a", "b"}));
  // Only the first 7 bytes matter: the prefix itself, 7 deletes of one byte and 21 of two make 29.
  const Words long_word = engine.prefixDeletes("abcdefghij");
  EXPECT_EQ(long_word.size(), 29U);
  EXPECT_EQ(long_word, engine.prefixDeletes("abcdefg"));
  EXPECT_EQ(SymSpell(16, 0, 7, 1, 5).prefixDeletes("abc"), (Words{"abc", "bc", "ac", "ab"}));
}

TEST(SymSpellEntries, CountsAndThresholds) {
  SymSpell one(16, 2, 7, 1, 5);
  EXPECT_TRUE(one.createDictionaryEntry("word", 3));
  // The result tells whether the word newly entered the dictionary; a repeat returns false yet
  // still adds its count, 3 + 4 = 7.
  EXPECT_FALSE(one.createDictionaryEntry("word", 4));
  EXPECT_EQ(one.words().at("word"), 7);
  EXPECT_FALSE(one.createDictionaryEntry("none", 0));
  EXPECT_FALSE(one.createDictionaryEntry("none", -3));
  EXPECT_EQ(one.wordCount(), 1);
  EXPECT_TRUE(one.belowThresholdWords().empty());

  SymSpell three(16, 2, 7, 3, 5);
  EXPECT_FALSE(three.createDictionaryEntry("rare", 1));
  EXPECT_FALSE(three.createDictionaryEntry("rare", 1));
  EXPECT_EQ(three.belowThresholdWords().at("rare"), 2);
  EXPECT_EQ(three.deletes(), nullptr);
  // The third count brings the sum to the threshold of 3, so the word moves from one map to the
  // other and its deletes are made only now.
  EXPECT_TRUE(three.createDictionaryEntry("rare", 1));
  EXPECT_EQ(three.words().at("rare"), 3);
  EXPECT_FALSE(three.belowThresholdWords().contains("rare"));
  EXPECT_EQ(three.deleteCount(), static_cast<int32_t>(three.prefixDeletes("rare").size()));
  three.createDictionaryEntry("other", 1);
  three.clearBelowThresholdWords();
  EXPECT_TRUE(three.belowThresholdWords().empty());

  SymSpell zero(16, 2, 7, 0, 5);
  // With threshold 0 even a negative count lets the word in, stored as 0.
  EXPECT_TRUE(zero.createDictionaryEntry("nothing", -5));
  EXPECT_EQ(zero.words().at("nothing"), 0);

  struct Sum {
    int64_t stored, added, result;
  };
  // Sums stop at INT32_MAX, 2147483647, although counts have 64 bits. Adding INT64_MAX must not
  // wrap round, and a first count already above the limit stays as it is, neither cut nor raised.
  for (const auto& [stored, added, result] : std::vector<Sum>{
           {2147483640, 100, 2147483647},
           {2147483640, 6, 2147483646},
           {2147483640, 7, 2147483647},
           {2147483640, INT64_MAX, 2147483647},
           {5000000000, 10, 5000000000},
       }) {
    SymSpell engine(16, 2, 7, 1, 5);
    engine.createDictionaryEntry("w", stored);
    engine.createDictionaryEntry("w", added);
    EXPECT_EQ(engine.words().at("w"), result) << stored << " + " << added;
  }

  SymSpell lengths(16, 2, 3, 1, 5);
  lengths.createDictionaryEntry("abcdefghij", 1);
  lengths.createDictionaryEntry("\xC3\xA9", 1);
  // The length is that of the whole word in bytes, not of its prefix of 3, and a shorter word does
  // not lower it.
  EXPECT_EQ(lengths.maxDictionaryWordLength(), 10U);
}

TEST(SymSpellEntries, StagedWordsFollowStoredOnesNewestFirst) {
  // With distance 0 and prefix 1, every one-byte word has the single delete
  // of itself, so words of one byte share one hash.
  SymSpell direct(16, 0, 1, 1, 5);
  direct.createDictionaryEntry("x", 1);
  // The prefix of "xy" is "x", so it joins the same list; direct entries are appended in the order
  // added.
  direct.createDictionaryEntry("xy", 1);
  EXPECT_EQ(direct.deletes()->words(direct.deleteHash("x")), (std::vector<std::string>{"x", "xy"}));

  SymSpell staged(16, 0, 1, 1, 5);
  staged.createDictionaryEntry("x", 1);
  DeleteStaging staging(4);
  staged.createDictionaryEntry("xa", 1, &staging);
  staged.createDictionaryEntry("xb", 1, &staging);
  EXPECT_EQ(staged.deletes()->words(staged.deleteHash("x")), (std::vector<std::string>{"x"}));
  // Until the commit the list shows only "x". The commit appends the staged words with the newest
  // first and leaves the staging's own hash count standing.
  staged.commitStaging(staging);
  EXPECT_EQ(staged.deletes()->words(staged.deleteHash("x")),
            (std::vector<std::string>{"x", "xb", "xa"}));
  EXPECT_EQ(staging.hashCount(), 1U);
}

// The chunks of nodes and the entries' slots are made up front.
TEST(DeleteStaging, RefusesACapacityTheMachineCannotGive) {
  if (!kestrin::testing::kMemoryLimitsWork) {
    GTEST_SKIP() << "address-space limits do not work under sanitizers";
  }
  for (int32_t capacity : {INT32_MAX, 1 << 26}) {
    EXPECT_TRUE(kestrin::testing::refusedWithinMemory(
        uint64_t{256} << 20, [&] { DeleteStaging staging(capacity); },
        "Invalid parameter: capacity asks for "))
        << capacity;
  }
}

TEST(DeleteStaging, GrowsByWholeChunks) {
  DeleteStaging staging(4096);
  EXPECT_EQ(staging.chunkCount(), 2U);
  // 8193 is one more than 2 * 4096, so the last word needs a third chunk. Hash 1 receives 1, 4 and
  // so on up to 8191, which makes 8190 / 3 + 1 = 2731 words, newest first after the commit.
  for (int i = 0; i < 8193; i++) {
    staging.add(i % 3, std::to_string(i));
  }
  EXPECT_EQ(staging.chunkCount(), 3U);
  DeleteIndex index;
  staging.commitTo(index);
  ASSERT_EQ(index.size(), 3U);
  const auto words = index.words(1);
  ASSERT_EQ(words.size(), 2731U);
  EXPECT_EQ(words.front(), "8191");
  EXPECT_EQ(words.back(), "1");
}

TEST(SymSpellLoading, WordCountLines) {
  SymSpell engine(16, 2, 7, 1, 5);
  std::istringstream lines("hello 5\nworld\n\n");
  EXPECT_TRUE(engine.loadDictionary(lines, 0, 1, ' '));
  // A line without a count gives 1, and an empty line is the empty word.
  EXPECT_EQ(engine.words(), (SymSpell::WordCounts{{"hello", 5}, {"world", 1}, {"", 1}}));
  EXPECT_GT(engine.deleteCount(), 0);

  SymSpell commas(16, 2, 7, 1, 5);
  // Covers a carriage return left in an ignored field, an empty term, a space before the number
  // and a last line without a newline; none of them may warn.
  std::istringstream comma_lines("x,3,\r\n,7\nz, 2");
  ::testing::internal::CaptureStderr();
  commas.loadDictionary(comma_lines, 0, 1, ',');
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(commas.words(), (SymSpell::WordCounts{{"x", 3}, {"", 7}, {"z", 2}}));
}

TEST(SymSpellLoading, ABadCountFailsAfterCommittingTheEarlierLines) {
  SymSpell engine(16, 2, 7, 1, 5);
  std::istringstream lines("alpha 2\nbeta 3\ngamma many\ndelta 4\n");
  testing::expectError<std::invalid_argument>([&] { engine.loadDictionary(lines, 0, 1, ' '); },
                                              "stoll: no conversion");
  // The words before the bad line stay, and their deletes must reach the index although loading
  // ends in an exception; otherwise misspellings of them would find nothing.
  EXPECT_EQ(engine.words(), (SymSpell::WordCounts{{"alpha", 2}, {"beta", 3}}));
  for (const std::string word : {"alpha", "beta"}) {
    const auto& list = engine.deletes()->words(engine.deleteHash(word));
    EXPECT_NE(std::find(list.begin(), list.end(), word), list.end()) << word;
  }
  std::istringstream huge("w 99999999999999999999\n");
  testing::expectError<std::out_of_range>([&] { engine.loadDictionary(huge, 0, 1, ' '); },
                                          "stoll: out of range");
}

TEST(SymSpellLoading, IndexesOutsideTheLine) {
  SymSpell engine(16, 2, 7, 1, 5);
  std::istringstream lines("a 1\nb 2 c 3\n");
  // Negative indexes are refused before anything is read, so the same stream still has both lines
  // for the load below.
  testing::expectError<std::invalid_argument>([&] { engine.loadDictionary(lines, -1, 1, ' '); },
                                              "termIndex");
  testing::expectError<std::invalid_argument>([&] { engine.loadBigramCounts(lines, 0, -2, ' '); },
                                              "countIndex");
  EXPECT_EQ(engine.wordCount(), 0);

  ::testing::internal::CaptureStderr();
  // "a 1" has no fields 2 and 3 and is skipped with a warning; "b 2 c 3" gives "c" with 3.
  EXPECT_TRUE(engine.loadDictionary(lines, 2, 3, ' '));
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(engine.words(), (SymSpell::WordCounts{{"c", 3}}));
  EXPECT_EQ(warnings.rfind("Warning: ", 0), 0U) << warnings;
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1);

  std::istringstream pairs("new york 120\nshort pair 7\n");
  ::testing::internal::CaptureStderr();
  // With a space as separator a pair takes two fields, here 2 and 3, and both lines end at field
  // 2, so neither is stored.
  engine.loadBigramCounts(pairs, 2, 0, ' ');
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Warning: "), std::string::npos);
  EXPECT_TRUE(engine.bigramCounts().empty());
}

TEST(SymSpellLoading, WordPairCounts) {
  struct Case {
    std::string lines;
    SymSpell::WordCounts pairs;
    int64_t minimum;
    std::string output;
  };
  // A missing count is 1, as for words, but an unreadable one is reported on standard output and
  // stored as 0 instead of throwing. A repeated pair keeps its first count of 120, while the
  // minimum still drops to 7.
  for (const auto& [lines, pairs, minimum, output] : std::vector<Case>{
           {"new york 120\n", {{"new york", 120}}, 120, ""},
           {"los angeles\n", {{"los angeles", 1}}, 1, ""},
           {"a b c\n", {{"a b", 0}}, 0, "Cannot convert c to integer\n"},
           {"new york 120\nnew york 7\n", {{"new york", 120}}, 7, ""},
           {"x y -4\n", {{"x y", -4}}, -4, ""},
       }) {
    SymSpell engine(16, 2, 7, 1, 5);
    std::istringstream stream(lines);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(engine.loadBigramCounts(stream, 0, 2, ' '));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), output) << lines;
    EXPECT_EQ(engine.bigramCounts(), pairs) << lines;
    EXPECT_EQ(engine.minBigramCount(), minimum) << lines;
  }
  SymSpell engine(16, 2, 7, 1, 5);
  // With a tab as separator the whole pair is one field, so its count has index 1 instead of 2.
  std::istringstream tabbed("san jose\t9\n");
  engine.loadBigramCounts(tabbed, 0, 1, '\t');
  EXPECT_EQ(engine.bigramCounts(), (SymSpell::WordCounts{{"san jose", 9}}));
}

TEST(SymSpellLoading, MissingFilesChangeNothing) {
  SymSpell engine(16, 2, 7, 1, 5);
  EXPECT_FALSE(engine.loadDictionary("/nonexistent/words.txt", 0, 1, ' '));
  EXPECT_FALSE(engine.loadBigramCounts("/nonexistent/pairs.txt", 0, 2, ' '));
  EXPECT_FALSE(engine.buildFromCorpus("/nonexistent/corpus.txt"));
  EXPECT_EQ(engine.deletes(), nullptr);
  EXPECT_EQ(engine.wordCount(), 0);
}

TEST(SymSpellLoading, CorpusWordsCountOnce) {
  SymSpell engine(16, 2, 7, 1, 5);
  std::istringstream empty("");
  EXPECT_FALSE(engine.buildFromCorpus(empty));
  ASSERT_NE(engine.deletes(), nullptr);
  EXPECT_EQ(engine.deleteCount(), 0);

  std::istringstream corpus("the cat, the hat\nThe end.\n");
  EXPECT_TRUE(engine.buildFromCorpus(corpus));
  EXPECT_EQ(engine.words(),
            (SymSpell::WordCounts{{"the", 2}, {"cat", 1}, {"hat", 1}, {"The", 1}, {"end", 1}}));
}

TEST(ExtractWords, RunsOfWordBytes) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // Word characters are judged byte by byte. The dash E2 80 94 shares its first two bytes with the
  // apostrophe E2 80 99, so these stay on "stop" and only 94 ends the word; C3 is no word byte and
  // ends "caf".
  for (const auto& [text, words] : std::vector<Case>{
           {"Don\xE2\x80\x99t stop-here [x] a_b", {"Don\xE2\x80\x99t", "stop-here", "[x]", "a_b"}},
           {"caf\xC3\xA9", {"caf"}},
           {"stop\xE2\x80\x94now", {"stop\xE2\x80", "now"}},
           {"", {}},
           {" ,. ", {}},
           {"it's 42", {"it's", "42"}},
       }) {
    EXPECT_EQ(extractWords(text), words) << text;
  }
}

TEST(ExtractWords, EqualsTheWordExpressionOnRandomBytes) {
  // A char regex takes the three apostrophe bytes as separate members of the class, which is the
  // behaviour extractWords has to match.
  const std::regex expression("['\xE2\x80\x99\\w\\-\\[_\\]]+");
  const std::string alphabet = "aZ9_-[]' \t,.\xE2\x80\x99\x94\xC3\xA9\xFF";
  std::mt19937 generator(5);
  for (int round = 0; round < 2000; round++) {
    std::string text;
    const int length = random::uniformInt(generator, 0, 20);
    for (int i = 0; i < length; i++) {
      text += alphabet[random::uniformInt<size_t>(generator, 0, alphabet.size() - 1)];
    }
    std::vector<std::string> expected;
    for (auto match = std::sregex_iterator(text.begin(), text.end(), expression);
         match != std::sregex_iterator(); ++match) {
      expected.push_back(match->str());
    }
    EXPECT_EQ(extractWords(text), expected) << text;
  }
}

}  // namespace
}  // namespace kestrin
