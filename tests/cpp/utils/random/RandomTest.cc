/*
 * Pins the exact numbers the random helpers produce from a fixed seed, so that a change in how
 * they consume the engine shows up as a failure. Most tests build a fresh engine with seed 5489
 * and compare the results with known values or with a second engine run alongside. Several also
 * look at the draws that follow, because using one draw more or fewer would shift all later
 * results.
 */
#include "utils/random/Random.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <iterator>
#include <numeric>
#include <random>

#include "utils/random/GlobalRandom.h"

namespace kestrin::random {
namespace {

// Expected values were worked out by hand from the published MT19937 outputs
// for seed 5489 (3499211612, 581869302, 3890346734, ...) and the masking and
// Fisher–Yates rules.

TEST(UniformInt, MasksLowBitsAndRedrawsOutOfRange) {
  struct Case {
    int64_t a, b;
    std::vector<int64_t> expected;
  };
  // For 0 to 9 the mask is 15: the first draws give 12, 6, 14, 9, and 12 and 14 are thrown away,
  // leaving 6 and 9. For -5 to 5 the width is 10, so the same 6 and 9 become 1 and 4 once the
  // lower bound is added.
  std::vector<Case> cases = {
      {0, 15, {12, 6, 14, 9, 12, 15, 5, 1}},
      {0, 9, {6, 9, 5, 1, 3, 5, 4, 0}},
      {0, 999, {860, 758, 750, 889, 300, 991, 5, 993}},
      {-5, 5, {1, 4, 0, -4, 5, -2, 0, -1}},
      {7, 7, {7, 7}},
  };
  for (const auto& c : cases) {
    std::mt19937 engine(5489);
    std::vector<int64_t> drawn;
    for (size_t i = 0; i < c.expected.size(); i++) {
      drawn.push_back(uniformInt<int>(engine, c.a, c.b));
    }
    EXPECT_EQ(drawn, c.expected) << "range [" << c.a << ", " << c.b << "]";
  }
}

TEST(UniformInt, WideRangeJoinsTwoDraws) {
  std::mt19937 engine(5489);
  std::vector<uint64_t> drawn;
  for (int i = 0; i < 3; i++) {
    drawn.push_back(uniformInt<uint64_t>(engine, 0, (uint64_t{1} << 40) - 1));
  }
  // Each draw supplies its low 20 bits, the first one the upper half: 3499211612 gives 113500 and
  // 581869302 gives 958198, and 113500 * 2^20 + 958198 = 119014334198.
  EXPECT_EQ(drawn, (std::vector<uint64_t>{119014334198, 136078106489, 151712675807}));
}

TEST(UniformInt, Int64RangeOnSmallValuesMatchesIntRange) {
  std::mt19937 a(5489), b(5489);
  for (int i = 0; i < 100; i++) {
    // The result type must not change how many draws are used, only the width of the range may.
    EXPECT_EQ(uniformInt<int64_t>(a, 0, 999), uniformInt<int>(b, 0, 999));
  }
}

TEST(UniformInt, FullRangeOf64BitEngineIsTheRawDraw) {
  std::mt19937_64 a(1), b(1);
  // The width of this range is the largest 64-bit value, so counting its members as max - min + 1
  // would wrap to 0.
  EXPECT_EQ(uniformInt<uint64_t>(a, 0, std::numeric_limits<uint64_t>::max()), b());
}

TEST(Shuffle, FrontToBackFisherYates) {
  std::vector<int> values(10);
  std::iota(values.begin(), values.end(), 0);
  std::mt19937 engine(5489);
  shuffle(values.begin(), values.end(), engine);
  // Position 0 picks among all ten and gets offset 6 after a redraw. Position 1 picks among the
  // nine left and gets offset 5, index 6, where the first swap had put the 0.
  EXPECT_EQ(values, (std::vector<int>{6, 0, 3, 5, 7, 8, 4, 1, 2, 9}));
}

TEST(Shuffle, ShortRangesDrawNothing) {
  std::mt19937 engine(5489);
  std::vector<int> one = {4};
  shuffle(one.begin(), one.end(), engine);
  EXPECT_EQ(one, std::vector<int>{4});
  // Still the engine's first output, so the shuffle took none.
  EXPECT_EQ(engine(), 3499211612u);
}

TEST(Sample, SelectionSamplingKeepsRangeOrder) {
  struct Case {
    uint32_t n;
    std::vector<int> expected;
    // The engine's next output shows how many draws the walk consumed.
    uint32_t next_output;
  };
  // Samples of 3 and of 1 both end on item 7 and leave the same next output, since the walk stops
  // once enough items are chosen. Asking for 12 of 10 items gives all ten.
  std::vector<Case> cases = {
      {3, {2, 6, 7}, 809094426},
      {1, {7}, 809094426},
      {0, {}, 3499211612},
      // Every item draws (the last one only when two or more are left).
      {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 2348838239},
      {12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 2348838239},
  };
  std::vector<int> items(10);
  std::iota(items.begin(), items.end(), 0);
  for (const auto& c : cases) {
    std::mt19937 engine(5489);
    std::vector<int> chosen;
    sample<uint32_t>(items, c.n, std::back_inserter(chosen), engine);
    EXPECT_EQ(chosen, c.expected) << "n = " << c.n;
    EXPECT_EQ(engine(), c.next_output) << "n = " << c.n;

    // The same walk with 64-bit counts must choose the same items.
    std::mt19937 wide_engine(5489);
    std::vector<int> wide;
    sample<uint64_t>(items, uint64_t{c.n}, std::back_inserter(wide), wide_engine);
    EXPECT_EQ(wide, c.expected) << "64-bit draws, n = " << c.n;
  }
}

TEST(Canonical, FloatUsesOneDrawDoubleTwo) {
  std::mt19937 engine(5489);
  // One draw divided by 2^32: 3499211612 / 2^32 is about 0.8147.
  EXPECT_FLOAT_EQ(generateCanonical<float>(engine), 0.8147236704826355f);
  EXPECT_FLOAT_EQ(generateCanonical<float>(engine), 0.1354770064353943f);

  std::mt19937 engine2(5489);
  // The second draw forms the high part: 581869302 / 2^32 is about 0.1355, and the first draw only
  // adds digits below that.
  EXPECT_DOUBLE_EQ(generateCanonical<double>(engine2), 0.1354770042967805);
  EXPECT_DOUBLE_EQ(generateCanonical<double>(engine2), 0.8350085899945795);
}

TEST(Normal, PolarMethodKeepsTheSecondValue) {
  std::mt19937 engine(5489);
  NormalDistribution<float> normal(0.0f, 1.0f);
  // Values come in pairs from one accepted point. The first two draws map to 0.629 and -0.729, and
  // scaling both by about 0.402 gives 0.253 and -0.293.
  std::vector<float> expected = {0.2531610131263733f, -0.2932191789150238f, 0.08459015190601349f,
                                 -0.05708551034331322f};
  for (float value : expected) {
    EXPECT_NEAR(normal(engine), value, 1e-6);
  }

  std::mt19937 engine2(5489);
  NormalDistribution<float> scaled(1.0f, 0.01f);
  EXPECT_NEAR(scaled(engine2), 1.0f + 0.01f * expected[0], 1e-7);
}

TEST(Normal, FillGivesTheDrawsOfOneCallEach) {
  // Lengths across several blocks and both parities, from a distribution
  // with and without a spare kept; the draws after the fill continue alike.
  // Four threads share each block, whatever the host.
  const int threads = omp_get_max_threads();
  // The setting outlasts this test, so the old count is read first and put back at the end.
  omp_set_num_threads(4);
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{300001}}) {
    for (bool spare_first : {false, true}) {
      SCOPED_TRACE(::testing::Message() << n << (spare_first ? " after one draw" : ""));
      std::mt19937 engine(5489);
      std::mt19937 engine2(5489);
      NormalDistribution<float> by_call(0.5F, 0.01F);
      NormalDistribution<float> by_fill(0.5F, 0.01F);
      // One single draw leaves the second value of its pair as a spare, which fill must hand out
      // first.
      if (spare_first) {
        ASSERT_EQ(by_fill(engine2), by_call(engine));
      }
      std::vector<float> expected(n);
      for (float& value : expected) {
        value = by_call(engine);
      }
      std::vector<float> filled(n);
      by_fill.fill(engine2, filled.data(), n);
      ASSERT_EQ(filled, expected);
      // Three draws use up a spare if there is one and go on into a fresh pair, so both the spare
      // and the engine's position are compared.
      for (int i = 0; i < 3; i++) {
        ASSERT_EQ(by_fill(engine2), by_call(engine)) << i;
      }
    }
  }
  omp_set_num_threads(threads);
}

TEST(Bernoulli, ComparesACanonicalDouble) {
  std::mt19937 engine(5489);
  // The first canonical double from seed 5489 is 0.1354...
  EXPECT_TRUE(bernoulli(engine, 0.14));
  // A new engine repeats the same first double, now just above the probability.
  std::mt19937 engine2(5489);
  EXPECT_FALSE(bernoulli(engine2, 0.13));
}

TEST(Discrete, PicksByCumulativeWeight) {
  // The cumulative shares are 0.25, 0.25 and 1, so 0.135 picks index 0 and the larger draws pick
  // 2. Index 1 has no weight and an empty interval.
  DiscreteDistribution<int> pick({1.0, 0.0, 3.0});
  // Canonical doubles from seed 5489: 0.135, 0.835, 0.969, ...
  std::mt19937 engine(5489);
  EXPECT_EQ(pick(engine), 0);
  EXPECT_EQ(pick(engine), 2);
  EXPECT_EQ(pick(engine), 2);

  DiscreteDistribution<int> single({5.0});
  EXPECT_EQ(single(engine), 0);
}

TEST(GlobalRandom, SetSeedRestartsThePublishedSequence) {
  set_seed(5489);
  EXPECT_EQ(global_random::nextSeed(), 3499211612u);
  // One seed was taken above and the loop takes 9998 more, so the check below sees the 10000th.
  for (int i = 2; i < 10000; i++) {
    global_random::nextSeed();
  }
  EXPECT_EQ(global_random::nextSeed(), 4123659995u);

  set_seed(5489);
  EXPECT_EQ(global_random::nextSeed(), 3499211612u);
}

}  // namespace
}  // namespace kestrin::random
