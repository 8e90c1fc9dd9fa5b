#include "utils/random/MersenneTwister.h"

#include <gtest/gtest.h>

#include <random>

#include "utils/random/Random.h"

namespace kestrin::random {
namespace {

TEST(MersenneTwister, DrawsWhatTheStandardEngineDraws) {
  // Several blocks of the state, so every part of its renewal is compared;
  // seed 0 and the all-ones seed are the extremes of the seeding recurrence.
  for (uint32_t seed : {0U, 1U, 5489U, 0x9908b0dfU, 0xffffffffU}) {
    SCOPED_TRACE(seed);
    std::mt19937 standard(seed);
    MersenneTwister engine(seed);
    for (int i = 0; i < 3 * 624 + 7; i++) {
      ASSERT_EQ(engine(), standard()) << i;
    }
  }
  // The standard's check value: the 10000th draw of the default seed.
  MersenneTwister engine(5489);
  uint32_t draw = 0;
  for (int i = 0; i < 10000; i++) {
    draw = static_cast<uint32_t>(engine());
  }
  EXPECT_EQ(draw, 4123659995U);
}

TEST(MersenneTwister, GivesTheDistributionsTheStandardEnginesFloats) {
  std::mt19937 standard(7);
  MersenneTwister engine(7);
  NormalDistribution<float> from_standard(0.0F, 0.01F);
  NormalDistribution<float> from_engine(0.0F, 0.01F);
  for (int i = 0; i < 5000; i++) {
    ASSERT_EQ(from_engine(engine), from_standard(standard)) << i;
  }
}

}  // namespace
}  // namespace kestrin::random
