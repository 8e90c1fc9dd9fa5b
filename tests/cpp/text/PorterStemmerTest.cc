/*
 * Checks the stemmer from the outside in: whole words against a data file, then letter case, odd
 * bytes and lists, and then the helpers that the suffix rules rest on. Those helpers classify
 * letters, measure a stem and pick the rule that applies, so a failure there can explain a failure
 * in the word list. The last test runs a word of a million letters to show that its length does
 * not exhaust the stack.
 */
#include "text/PorterStemmer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "utils/SafeFileIO.h"

namespace kestrin::text::porter_stemmer {
namespace {

// Reads one pair per line, the word and then its stem, separated by white space. Empty lines and
// lines starting with # are skipped; a line with a single field yields an empty expected stem.
std::vector<std::pair<std::string, std::string>> readWordList() {
  std::ifstream file =
      util::openInputFile(std::string(KESTRIN_TEST_DATA_DIR) + "/porter_stems.txt");
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream fields(line);
    std::string word, expected;
    fields >> word >> expected;
    pairs.emplace_back(word, expected);
  }
  return pairs;
}

TEST(PorterStemmer, StemsTheWordList) {
  auto pairs = readWordList();
  // Without this check a word list with no entries would let the loop below pass without testing
  // anything.
  ASSERT_FALSE(pairs.empty());
  for (const auto& [word, expected] : pairs) {
    EXPECT_EQ(stem(word, /* lowercase= */ true), expected) << word;
  }
}

TEST(PorterStemmer, LowercaseFlag) {
  struct Case {
    std::string word;
    bool lowercase;
    std::string expected;
  };
  for (const auto& [word, lowercase, expected] : std::vector<Case>{
           {"Running", true, "run"},
           // The capital R stays and counts as a consonant.
           {"Running", false, "Run"},
           {"CATS", true, "cat"},
           {"CATS", false, "CATS"},
           {"Caresses", false, "Caress"},
           {"SKIES", true, "sky"},
           {"SKIES", false, "SKIES"},
           {"AB", true, "ab"},
           {"AB", false, "AB"},
           {"", true, ""},
           {"a", false, "a"},
       }) {
    // With the flag off, suffixes match in lower case only: "CATS" keeps its S, while "Caresses"
    // still loses "es" and keeps its capital.
    EXPECT_EQ(stem(word, lowercase), expected) << word << " " << lowercase;
  }
}

TEST(PorterStemmer, NonLetterBytesAreConsonants) {
  // Just the final s goes, so the two bytes of the accented letter stay together.
  EXPECT_EQ(stem("caf\xC3\xA9s", true), "caf\xC3\xA9");
  EXPECT_EQ(stem("1990s", true), "1990");
  EXPECT_EQ(stem("don't", true), "don't");
  EXPECT_EQ(stem("it's", true), "it'");
}

TEST(PorterStemmer, StemAllKeepsOrderAndFlag) {
  // The empty word keeps its place in the result, so results line up with the input by index.
  EXPECT_EQ(stemAll({"Hopping", "cats", "", "sky"}, true),
            (std::vector<std::string>{"hop", "cat", "", "sky"}));
  EXPECT_EQ(stemAll({"Hopping"}, false), (std::vector<std::string>{"Hop"}));
  EXPECT_TRUE(stemAll({}, true).empty());
}

TEST(PorterStemmer, ConsonantsMeasureAndCvc) {
  // y is a consonant at the start and after a vowel, a vowel after a consonant.
  std::string word = "yyay";
  std::vector<bool> consonants;
  for (size_t i = 0; i < word.size(); i++) {
    consonants.push_back(isConsonant(word, i));
  }
  EXPECT_EQ(consonants, (std::vector<bool>{true, false, false, true}));

  struct Case {
    std::string stem;
    size_t measure;
    bool cvc;
  };
  for (const auto& [text, m, cvc] : std::vector<Case>{
           {"", 0, false},
           {"tr", 0, false},
           {"ee", 0, false},
           {"tree", 0, false},
           {"by", 0, false},
           {"trouble", 1, false},
           {"oats", 1, false},
           {"ivy", 1, false},
           {"troubles", 2, true},
           {"private", 2, false},
           {"hop", 1, true},
           {"snow", 1, false},
           {"box", 1, false},
           {"tray", 1, false},
           {"at", 1, true},
           {"ax", 1, true},
           {"ya", 0, false},
       }) {
    // The measure counts the places where a run of vowels is followed by consonants: tr-ou-bl-e-s
    // has two, tr-ee none.
    EXPECT_EQ(measure(text), m) << text;
    // The ending must be consonant, vowel, consonant, with the last not w, x or y, hence false for
    // "snow", "box" and "tray". A two-letter vowel-consonant word also counts, and there x is
    // allowed, as "ax" shows.
    EXPECT_EQ(endsWithCvc(text), cvc) << text;
  }
}

TEST(PorterStemmer, FirstMatchingRuleDecides) {
  // The rules are tried in order. An empty function means no condition, "*d" matches a doubled
  // final consonant and removes both letters, and the empty suffix matches every word.
  std::vector<Rule> rules = {
      {"ement", "", [](const std::string& stem) { return measure(stem) > 1; }},
      {"ment", "X", {}},
      {"*d", "D", {}},
      {"", "+", {}},
  };
  // "ement" matches, but "stat" has measure 1, so its condition fails. That ends the search:
  // "ment" is not tried and the word stays unchanged.
  EXPECT_EQ(applyRules("statement", rules), "statement");
  EXPECT_EQ(applyRules("management", rules), "manag");
  EXPECT_EQ(applyRules("comment", rules), "comX");
  EXPECT_EQ(applyRules("hopp", rules), "hoD");
  EXPECT_EQ(applyRules("hop", rules), "hop+");
  EXPECT_EQ(applyRules("hop", {}), "hop");
  EXPECT_EQ(replaceSuffix("hopping", "ing", "e"), "hoppe");
}

TEST(PorterStemmer, LongRunOfYDoesNotRecurse) {
  // y alternates between consonant and vowel along the run.
  std::string word(1'000'000, 'y');
  EXPECT_TRUE(isConsonant(word, word.size() - 2));
  EXPECT_FALSE(isConsonant(word, word.size() - 1));
  // Even positions are consonants and odd ones vowels. Of the 500,000 vowels the last has no
  // consonant after it, which leaves 499,999.
  EXPECT_EQ(measure(word), 499'999u);
  EXPECT_EQ(stem(word, false), std::string(999'999, 'y') + "i");
}

}  // namespace
}  // namespace kestrin::text::porter_stemmer
