/*
 * Compares two edit distances, one of which also counts a swap of neighbouring bytes as a single
 * edit. Fixed tables pin the exact values and the meaning of a limit, and a simple matrix
 * computation then confirms both distances on random word pairs. Similarity and the comparer that
 * selects an algorithm are tested on top of these. Throughout, -1 means that the result fell
 * outside the caller's limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ExpectError.h"
#include "text/spelling/distance/DamerauOSA.h"
#include "text/spelling/distance/DistanceComparer.h"
#include "text/spelling/distance/Levenshtein.h"
#include "utils/random/Random.h"

namespace kestrin {
namespace {

struct DistanceCase {
  std::string a;
  std::string b;
  double osa;
  double levenshtein;
};

TEST(EditDistance, UnboundedDistancesCountByteEdits) {
  DamerauOSA osa;
  Levenshtein levenshtein;
  for (const auto& [a, b, osa_distance, levenshtein_distance] : std::vector<DistanceCase>{
           {"", "", 0, 0},
           {"", "abc", 3, 3},
           {"abc", "", 3, 3},
           {"ca", "ac", 1, 2},
           {"ca", "abc", 3, 3},
           {"abcdef", "badcfe", 3, 4},
           {"\xC3\xA9", "e", 2, 2},
           {"kitten", "sitting", 3, 3},
       }) {
    // "ca" and "ac" are one swap apart, or two plain edits. "ca" to "abc" still costs 3, because a
    // swapped pair may not be edited again. Distances count bytes, so replacing a two-byte letter
    // with "e" costs 2.
    EXPECT_EQ(osa.distance(a, b), osa_distance) << a << " / " << b;
    EXPECT_EQ(osa.distance(b, a), osa_distance) << b << " / " << a;
    EXPECT_EQ(levenshtein.distance(a, b), levenshtein_distance) << a << " / " << b;
  }
}

TEST(EditDistance, BoundedDistancesGiveUpBeyondTheLimit) {
  struct Case {
    std::string a;
    std::string b;
    double max;
    double osa;
    double levenshtein;
  };
  DamerauOSA osa;
  Levenshtein levenshtein;
  for (const auto& [a, b, max, osa_distance, levenshtein_distance] : std::vector<Case>{
           {"abc", "abd", 0, -1, -1},
           {"abc", "abc", 0, 0, 0},
           {"", "", -5, 0, 0},
           {"", "ab", 1, -1, -1},
           {"abcd", "acbd", 0.5, 1, -1},
           {"abcdef", "abxdyz", 2.5, 3, 3},
           {"", "abc", 2.5, -1, -1},
           {"abcdef", "uvwxyz", 2, -1, -1},
           {"abcdef", "uvwxyz", 6, 6, 6},
           {"abcdef", "uvwxyz", 1e300, 6, 6},
           {"abc", "abcdef", 2, -1, -1},
       }) {
    // A fractional limit acts as the next whole number when both strings have content: 0.5 admits
    // the one swap in "abcd" / "acbd", and 2.5 admits 3. With one string empty the limit is taken
    // as it is, so 3 against 2.5 gives -1. Two empty strings give 0 even for a negative limit.
    EXPECT_EQ(osa.distance(a, b, max), osa_distance) << a << " / " << b << " / " << max;
    EXPECT_EQ(levenshtein.distance(a, b, max), levenshtein_distance)
        << a << " / " << b << " / " << max;
  }
}

// A plain matrix computation of both distances, independent of the
// trimming, banding and row reuse under test.
int referenceDistance(const std::string& a, const std::string& b, bool transpositions) {
  // d[i][j] is the distance between the first i bytes of a and the first j bytes of b.
  std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); i++) {
    for (size_t j = 0; j <= b.size(); j++) {
      if (i == 0 || j == 0) {
        // Against an empty prefix, each byte is one insertion or deletion; one of i and j is zero,
        // so their sum is that count.
        d[i][j] = static_cast<int>(i + j);
        continue;
      }
      const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap consumes two bytes on both sides, so it adds 1 to the cell two rows up and two
      // columns back. The checks on i and j keep those indexes in range.
      if (transpositions && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::string randomWord(std::mt19937& generator, const std::string& alphabet) {
  const int length = random::uniformInt(generator, 0, 12);
  std::string word;
  for (int i = 0; i < length; i++) {
    word += alphabet[random::uniformInt<size_t>(generator, 0, alphabet.size() - 1)];
  }
  return word;
}

TEST(EditDistance, BoundedFormsAgreeWithAMatrixOnRandomPairs) {
  std::mt19937 generator(17);
  DamerauOSA osa;
  Levenshtein levenshtein;
  // Few distinct bytes make long common runs and many swaps; the space byte
  // is the computation's own start value for the previous byte.
  const std::string alphabet = "ab c\xE9";
  for (int round = 0; round < 10000; round++) {
    const std::string a = randomWord(generator, alphabet);
    std::string b = randomWord(generator, alphabet);
    // Two independent random words are seldom close, so even rounds make b from a copy of a, at
    // most three edits away. The test for an empty a comes first because size() - 1 would wrap
    // around.
    if (round % 2 == 0 && !a.empty()) {
      b = a;
      b[random::uniformInt<size_t>(generator, 0, b.size() - 1)] = 'c';
      b += random::uniformInt(generator, 0, 1) ? " a" : "";
    }
    const int max = random::uniformInt(generator, 0, 8);
    for (const bool transpositions : {true, false}) {
      // The cast gives both branches of the conditional a common type, so the same checks run
      // through the interface for either algorithm.
      IDistance& distance = transpositions ? static_cast<IDistance&>(osa) : levenshtein;
      const int expected = referenceDistance(a, b, transpositions);
      EXPECT_EQ(distance.distance(a, b), expected) << a << " / " << b;
      // A distance equal to the limit is still returned; -1 starts one above it.
      EXPECT_EQ(distance.distance(a, b, max), expected <= max ? expected : -1)
          << a << " / " << b << " / " << max << (transpositions ? " OSA" : " Levenshtein");
    }
  }
}

TEST(EditDistance, SimilarityIsOneMinusTheShareOfEdits) {
  struct Case {
    std::string a;
    std::string b;
    double unbounded;
  };
  Levenshtein levenshtein;
  for (const auto& [a, b, unbounded] : std::vector<Case>{
           {"abc", "abd", 2.0 / 3},
           {"", "", 1.0},
           {"a", "", 0.0},
           {"", "a", 0.0},
           {"b", "bab", 1.0 / 3},
       }) {
    // The score is 1 minus the distance divided by the longer length: "b" and "bab" give 1 - 2/3.
    // Two empty strings count as identical, which avoids dividing zero by zero.
    EXPECT_DOUBLE_EQ(levenshtein.similarity(a, b), unbounded) << a << " / " << b;
    EXPECT_DOUBLE_EQ(levenshtein.similarity(a, b, 0), unbounded) << a << " / " << b;
  }
  // One edit in four bytes scores 0.75, which misses 0.8 but meets a minimum of exactly 0.75 in
  // the next line.
  EXPECT_EQ(levenshtein.similarity("abcd", "abce", 0.8), -1.0);
  EXPECT_EQ(levenshtein.similarity("abcd", "abce", 0.75), 0.75);
  EXPECT_EQ(levenshtein.similarity("abcdefgh", "abxdefgy", 0.7), 0.75);
  // Four of the eight bytes differ, which scores 0.5 and falls below 0.7; the pair above differs
  // in two and scores 0.75.
  EXPECT_EQ(levenshtein.similarity("abcdefgh", "axxdexgy", 0.7), -1.0);
  EXPECT_EQ(levenshtein.similarity("abcd", "abcd", 1.0), 1.0);
  // NaN too: it passes both range comparisons, then has no integer limit.
  for (const double bad : {1.5, -0.1, std::nan("")}) {
    testing::expectError<std::invalid_argument>([&] { levenshtein.similarity("abc", "abd", bad); },
                                                "minSimilarity must be in range 0 to 1.0");
  }
}

TEST(DistanceComparer, ComparesWithTheSelectedAlgorithm) {
  DistanceComparer osa(DamerauOSADistance);
  DistanceComparer levenshtein(LevenshteinDistance);
  EXPECT_EQ(osa.compare("ca", "ac", 2), 1);
  EXPECT_EQ(levenshtein.compare("ca", "ac", 2), 2);
  EXPECT_EQ(osa.compare("same", "same", 0), 0);
  // A limit of 0 accepts equal strings and nothing else.
  EXPECT_EQ(osa.compare("same", "sane", 0), -1);
  // The limit is the largest 32-bit int, so any arithmetic on it must not overflow.
  EXPECT_EQ(levenshtein.compare("abcdef", "uvwxyz", 2147483647), 6);
  // The constructor itself rejects a number that selects no algorithm, before anything is
  // compared.
  testing::expectError<std::invalid_argument>([] { DistanceComparer comparer(2); },
                                              "Unknown distance algorithm.");
}

}  // namespace
}  // namespace kestrin
