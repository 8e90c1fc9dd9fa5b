#include "hashing/BinWinners.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/VectorIsa.h"
#include "utils/random/Random.h"

namespace kestrin::hashing {
namespace {

constexpr float kNoWinner = -std::numeric_limits<float>::max();
constexpr uint32_t kUnset = 0xFFFFFFFF;
constexpr uint32_t kBins = 40;

struct Table {
  std::vector<uint32_t> bins;
  std::vector<uint32_t> dimensions;
  std::vector<uint32_t> positions;
};

// Bins of `fewest_entries` to `most_entries` entries over dimensions below
// `length`, one in five without entries.
Table randomTable(uint32_t length, uint32_t fewest_entries, uint32_t most_entries,
                  std::mt19937& generator) {
  Table table;
  for (uint32_t bin = 0; bin < kBins; bin++) {
    uint32_t entries = random::uniformInt<uint32_t>(generator, 0, 4) == 0
                           ? 0
                           : random::uniformInt<uint32_t>(generator, fewest_entries, most_entries);
    for (uint32_t e = 0; e < entries; e++) {
      table.bins.push_back(bin);
      table.dimensions.push_back(random::uniformInt<uint32_t>(generator, 0, length - 1));
      table.positions.push_back(e);
    }
  }
  return table;
}

// Values full of ties, NaN, infinities, zeros of both signs and the floor
// itself; in some inputs nothing but values that cannot win.
std::vector<float> randomValues(uint32_t length, std::mt19937& generator) {
  const std::vector<float> specials = {std::nanf(""), -std::numeric_limits<float>::infinity(),
                                       kNoWinner,     -0.0F,
                                       0.0F,          std::numeric_limits<float>::infinity()};
  const uint32_t most = random::uniformInt<uint32_t>(generator, 0, 3) == 0 ? 2 : 9;
  std::vector<float> values(length);
  for (float& value : values) {
    uint32_t pick = random::uniformInt<uint32_t>(generator, 0, most);
    value = pick < specials.size() ? specials[pick]
                                   : static_cast<float>(random::uniformInt<int>(generator, -2, 2));
  }
  return values;
}

// The entry-by-entry scan the lanes must agree with: the first entry
// strictly above everything before it and above the floor wins.
std::vector<uint32_t> scanWinners(const Table& table, const std::vector<float>& values) {
  std::vector<uint32_t> codes(kBins, kUnset);
  std::vector<float> best(kBins, kNoWinner);
  for (size_t k = 0; k < table.bins.size(); k++) {
    float value = values[table.dimensions[k]];
    if (value > best[table.bins[k]]) {
      best[table.bins[k]] = value;
      codes[table.bins[k]] = table.positions[k];
    }
  }
  return codes;
}

// A copy of the values ending where a page no process may read begins, so
// that a kernel reading past the input stops the test.
class AtPageEnd {
 public:
  explicit AtPageEnd(const std::vector<float>& values) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = values.size() * sizeof(float);
    _size = (bytes + page - 1) / page * page + page;
    _map = static_cast<char*>(
        mmap(nullptr, _size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (_map == MAP_FAILED) {
      throw std::runtime_error("no pages for the input");
    }
    mprotect(_map + _size - page, page, PROT_NONE);
    _values = reinterpret_cast<float*>(_map + _size - page - bytes);
    std::memcpy(_values, values.data(), bytes);
  }
  AtPageEnd(const AtPageEnd&) = delete;
  AtPageEnd& operator=(const AtPageEnd&) = delete;
  ~AtPageEnd() { munmap(_map, _size); }

  const float* values() const { return _values; }

 private:
  char* _map;
  size_t _size;
  float* _values;
};

// Every kernel the host runs; the baseline has none.
class BinWinnersByIsa : public ::testing::TestWithParam<VectorIsa> {};

// Input lengths on both sides of what AVX-512 holds in registers; bins of up
// to 8 entries fill no more than a group, larger ones span several (and
// only those in one case), and bins of few entries would leave the table to
// the scan.
TEST_P(BinWinnersByIsa, AgreesWithAScanEntryByEntry) {
  struct Case {
    uint32_t length;
    uint32_t fewest_entries;
    uint32_t most_entries;
  };
  const Case cases[] = {{1, 4, 8},    {20, 4, 8},   {64, 1, 19},  {127, 1, 19}, {128, 1, 19},
                        {129, 1, 19}, {100, 9, 40}, {128, 1, 40}, {1000, 1, 40}};
  std::mt19937 generator(7);
  for (const Case& c : cases) {
    for (int trial = 0; trial < 20; trial++) {
      SCOPED_TRACE(::testing::Message() << "length " << c.length << ", entries " << c.fewest_entries
                                        << " to " << c.most_entries << ", trial " << trial);
      const Table table = randomTable(c.length, c.fewest_entries, c.most_entries, generator);
      const std::vector<float> values = randomValues(c.length, generator);
      BinWinners winners(table.bins, table.dimensions, table.positions, GetParam());
      ASSERT_EQ(winners.available(), GetParam() != VectorIsa::kBaseline);
      if (!winners.available()) {
        return;
      }
      const AtPageEnd input(values);
      std::vector<uint32_t> codes(kBins, kUnset);
      winners.findWinners(input.values(), kNoWinner, codes.data());
      ASSERT_EQ(codes, scanWinners(table, values));
    }
  }
}

// Mostly-empty groups cost more than they save: such tables keep the scan.
TEST_P(BinWinnersByIsa, SparseBinsAreLeftToTheScan) {
  std::vector<uint32_t> bins, dimensions, positions;
  for (uint32_t bin = 0; bin < 100; bin++) {
    bins.push_back(bin);
    dimensions.push_back(0);
    positions.push_back(0);
  }
  EXPECT_FALSE(BinWinners(bins, dimensions, positions, GetParam()).available());
}

INSTANTIATE_TEST_SUITE_P(Host, BinWinnersByIsa, ::testing::ValuesIn(supportedVectorIsas()),
                         [](const auto& info) { return std::string(vectorIsaName(info.param)); });

}  // namespace
}  // namespace kestrin::hashing
