/*
 * Checks densifyHashes, which works in place: bins holding kEmptyBin take a value from a full bin
 * found by probing, and full bins keep theirs. Small arrays are compared whole, while the 1024-bin
 * array is compared only at bin 1. A bin whose probes all meet empty bins becomes 0.
 */
#include "hashing/Densification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrin::hashing {
namespace {

constexpr uint32_t E = kEmptyBin;

// Takes the bins by value because densifyHashes writes into the array it is given.
std::vector<uint32_t> densified(std::vector<uint32_t> bins) {
  densifyHashes(bins.data(), static_cast<uint32_t>(bins.size()));
  return bins;
}

TEST(DensifyHashes, FillsEmptyBinsByTheProbeSequence) {
  struct Case {
    std::string name;
    std::vector<uint32_t> bins;
    std::vector<uint32_t> expected;
  };
  for (const auto& [name, bins, expected] : std::vector<Case>{
           {"eight bins all probe bin 0, which is empty",
            {E, E, E, E, E, 7, E, E},
            {0, 0, 0, 0, 0, 7, 0, 0}},
           {"eight bins take bin 0", {42, E, E, E, E, E, E, E}, std::vector<uint32_t>(8, 42)},
           {"single empty bin", {E}, {0}},
           {"all empty", {E, E, E, E, E}, {0, 0, 0, 0, 0}},
           {"full bins are kept", {3, 1, 4, 1, 5}, {3, 1, 4, 1, 5}},
           {"second pass over the last four of six",
            {10, E, 20, E, E, E},
            {10, 10, 20, 10, 20, 20}},
           {"a power of two has no second pass", {E, 5, E, 9}, {0, 5, 0, 9}},
           {"no bins", {}, {}},
       }) {
    EXPECT_EQ(densified(bins), expected) << name;
  }
}

TEST(DensifyHashes, ProbesOfLargeArraysMoveOnWhenEmpty) {
  // With 1024 bins, bin 1 probes bin 6 (attempts 1 to 38), then bin 7 (39 to
  // 83), then bin 8 (84 to 100).
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> filled;
    uint32_t expected_bin_1;
  };
  // Each case empties the bin that answered the one before, so the result moves from 60 to 70 to
  // 80. Bin 9 lies beyond all 100 attempts, so filling only that one leaves bin 1 at 0.
  for (const auto& [filled, expected] : std::vector<Case>{
           {{{6, 60}, {7, 70}, {8, 80}}, 60},
           {{{7, 70}, {8, 80}}, 70},
           {{{8, 80}}, 80},
           {{{9, 90}}, 0},
       }) {
    std::vector<uint32_t> bins(1024, E);
    for (auto [bin, value] : filled) {
      bins[bin] = value;
    }
    EXPECT_EQ(densified(bins)[1], expected);
  }
}

}  // namespace
}  // namespace kestrin::hashing
