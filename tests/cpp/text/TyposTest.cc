#include "text/Typos.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

namespace kestrin::text {
namespace {

// Expectations follow from the published MT19937 outputs for seed 5489
// (3499211612, 581869302, 3890346734, 3586334585, 545404204, ...) and the
// masking draws: a position in [0, 4] is the low three bits, redrawn while
// 5 or more.

bool isFresh(std::mt19937& generator, size_t draws_used) {
  std::mt19937 reference(5489);
  reference.discard(draws_used);
  return generator() == reference();
}

TEST(SampleDistinctPositions, DistinctAndInRange) {
  std::mt19937 generator(5489);
  EXPECT_EQ(sampleDistinctPositions(2, 5, generator), (std::unordered_set<size_t>{4, 1}));
  EXPECT_TRUE(isFresh(generator, 4));

  std::mt19937 other(5489);
  EXPECT_EQ(sampleDistinctPositions(3, 3, other), (std::unordered_set<size_t>{0, 1, 2}));
  EXPECT_TRUE(sampleDistinctPositions(0, 0, other).empty());
}

TEST(SampleDistinctPositions, MorePositionsThanLengthIsRefused) {
  std::mt19937 generator(1);
  EXPECT_THROW(sampleDistinctPositions(4, 3, generator), std::invalid_argument);
  EXPECT_THROW(sampleDistinctPositions(1, 0, generator), std::invalid_argument);
}

TEST(Perturbations, RewriteTheDrawnPositions) {
  struct Case {
    std::string (*perturb)(const std::string&, size_t, std::mt19937&);
    std::string text;
    size_t count;
    std::string expected;
  };
  for (const auto& [perturb, text, count, expected] : std::vector<Case>{
           {replaceCharactersWithSpace, "hello", 2, "h ll "},
           {deleteCharacters, "hello", 2, "hll"},
           {duplicateCharacters, "hello", 2, "heelloo"},
           {duplicateCharacters, "ab", 2, "aabb"},
           {deleteCharacters, "ab", 5, ""},
           {replaceCharactersWithSpace, "ab", 9, "  "},
           // e takes the first of w s d r; o passes i and k and ends on p.
           {replaceWithKeyboardNeighbours, "Hello", 2, "Hwllp"},
           {replaceWithKeyboardNeighbours, "A", 1, "Q"},
           {replaceCharactersWithSpace, "", 3, ""},
           {deleteCharacters, "", 3, ""},
           {duplicateCharacters, "", 3, ""},
           {replaceWithKeyboardNeighbours, "", 3, ""},
       }) {
    std::mt19937 generator(5489);
    EXPECT_EQ(perturb(text, count, generator), expected) << text;
  }
}

TEST(Perturbations, KeyboardLeavesNonLettersWithoutDrawing) {
  for (std::string text : {"5", "."}) {
    std::mt19937 generator(5489);
    EXPECT_EQ(replaceWithKeyboardNeighbours(text, 1, generator), text);
    EXPECT_TRUE(isFresh(generator, 0));
  }
  // Three positions take four draws (one repeat), then only A draws a neighbour.
  std::mt19937 generator(5489);
  EXPECT_EQ(replaceWithKeyboardNeighbours("A5.", 3, generator), "Q5.");
  EXPECT_TRUE(isFresh(generator, 5));
}

TEST(Perturbations, NeighboursComeFromTheRow) {
  std::mt19937 generator(3);
  for (int i = 0; i < 50; i++) {
    std::string replaced = replaceWithKeyboardNeighbours("A", 1, generator);
    EXPECT_NE(std::string("QWSZ").find(replaced), std::string::npos) << replaced;
  }
  EXPECT_EQ(keyboardNeighbours.size(), 26u);
  EXPECT_EQ(keyboardNeighbours.at('d'), (std::vector<char>{'e', 'r', 'f', 'c', 'x', 's'}));
}

TEST(PerturbCharacters, StepsRunInOrderOnEachResult) {
  // Space at 4 ("hell "), delete 1 ("hll "), double 0 ("hhll "), then the
  // second h walks y u j n and stops on b.
  std::mt19937 generator(5489);
  EXPECT_EQ(perturbCharacters("hello", 1, 1, 1, 1, generator), "hbll ");
  EXPECT_TRUE(isFresh(generator, 13));
}

TEST(PerturbCharacters, ReproducibleForASeedAndUntouchedWithoutCounts) {
  std::string text = "the quick brown fox jumps over the lazy dog";
  std::mt19937 first(42), second(42);
  std::string once = perturbCharacters(text, 2, 3, 2, 4, first);
  EXPECT_EQ(once, perturbCharacters(text, 2, 3, 2, 4, second));
  EXPECT_NE(once, text);
  EXPECT_EQ(first(), second());

  std::mt19937 generator(5489);
  EXPECT_EQ(perturbCharacters(text, 0, 0, 0, 0, generator), text);
  EXPECT_TRUE(isFresh(generator, 0));
}

}  // namespace
}  // namespace kestrin::text
