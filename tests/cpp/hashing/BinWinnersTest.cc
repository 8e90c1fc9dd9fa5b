#include "hashing/BinWinners.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "utils/random/Random.h"

namespace kestrin::hashing {
namespace {

constexpr float kNoWinner = -std::numeric_limits<float>::max();
constexpr uint32_t kUnset = 0xFFFFFFFF;

// The entry-by-entry scan the lanes must agree with: the first entry
// strictly above everything before it and above the floor wins.
std::vector<uint32_t> scanWinners(const std::vector<uint32_t>& bins,
                                  const std::vector<uint32_t>& dimensions,
                                  const std::vector<uint32_t>& positions,
                                  const std::vector<float>& values, uint32_t num_bins) {
  std::vector<uint32_t> codes(num_bins, kUnset);
  std::vector<float> best(num_bins, kNoWinner);
  for (size_t k = 0; k < bins.size(); k++) {
    float value = values[dimensions[k]];
    if (value > best[bins[k]]) {
      best[bins[k]] = value;
      codes[bins[k]] = positions[k];
    }
  }
  return codes;
}

// Bins of 1 to 19 entries (so groups of eight, partly filled, and bins over
// several groups), some bins without entries, and values full of ties, NaN,
// infinities and the floor itself.
TEST(BinWinners, AgreesWithAScanEntryByEntry) {
  std::mt19937 generator(7);
  const std::vector<float> specials = {std::nanf(""), -std::numeric_limits<float>::infinity(),
                                       kNoWinner,     -0.0F,
                                       0.0F,          std::numeric_limits<float>::infinity()};
  for (int trial = 0; trial < 50; trial++) {
    const uint32_t dim = random::uniformInt<uint32_t>(generator, 1, 64);
    std::vector<uint32_t> bins, dimensions, positions;
    uint32_t num_bins = 0;
    for (; num_bins < 40; num_bins++) {
      uint32_t entries = random::uniformInt<uint32_t>(generator, 0, 4) == 0
                             ? 0
                             : random::uniformInt<uint32_t>(generator, 1, 19);
      for (uint32_t e = 0; e < entries; e++) {
        bins.push_back(num_bins);
        dimensions.push_back(random::uniformInt<uint32_t>(generator, 0, dim - 1));
        positions.push_back(e);
      }
    }
    std::vector<float> values(dim);
    for (float& value : values) {
      uint32_t pick = random::uniformInt<uint32_t>(generator, 0, 9);
      value = pick < specials.size()
                  ? specials[pick]
                  : static_cast<float>(random::uniformInt<int>(generator, -2, 2));
    }
    BinWinners winners(bins, dimensions, positions);
    if (!winners.available()) {
      GTEST_SKIP() << "the host has no AVX2";
    }
    std::vector<uint32_t> codes(num_bins, kUnset);
    winners.findWinners(values.data(), kNoWinner, codes.data());
    ASSERT_EQ(codes, scanWinners(bins, dimensions, positions, values, num_bins)) << trial;
  }
}

// Mostly-empty groups cost more than they save: such tables keep the scan.
TEST(BinWinners, SparseBinsAreLeftToTheScan) {
  std::vector<uint32_t> bins, dimensions, positions;
  for (uint32_t bin = 0; bin < 100; bin++) {
    bins.push_back(bin);
    dimensions.push_back(0);
    positions.push_back(0);
  }
  EXPECT_FALSE(BinWinners(bins, dimensions, positions).available());
}

}  // namespace
}  // namespace kestrin::hashing
