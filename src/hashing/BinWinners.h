#pragma once

#include <cstdint>
#include <vector>

namespace kestrin::hashing {

// The winner-takes-all step of DWTA over a dense input, eight entries of a
// bin at once: each bin's entries are laid out in groups of up to eight
// lanes, whose input values one vector maximum compares. Runs on processors with AVX2 (checked at
// run time); elsewhere, and for tables whose bins are mostly far from full, `available` is false
// and the caller keeps its scalar loop.
class BinWinners {
 public:
  static constexpr uint32_t kLanes = 8;

  BinWinners() = default;

  // From the entries grouped by bin, ascending, each bin's in table order:
  // entry k is input dimension `dimensions[k]` of bin `bins[k]`, coding
  // `positions[k]` when it wins.
  BinWinners(const std::vector<uint32_t>& bins, const std::vector<uint32_t>& dimensions,
             const std::vector<uint32_t>& positions);

  bool available() const { return !_group_bins.empty(); }

  // For every bin with entries, the position of its first entry holding the
  // largest value above `no_winner` (NaN never wins); `codes` keeps its value
  // for a bin nothing won or no entry reaches. Every dimension must be below
  // the input's length.
  void findWinners(const float* values, float no_winner, uint32_t* codes) const;

 private:
  std::vector<uint32_t> _group_bins;
  std::vector<uint32_t> _group_lanes;
  // kLanes per group; unused lanes read dimension 0 and never win.
  std::vector<uint32_t> _dimensions;
  std::vector<uint32_t> _positions;
};

}  // namespace kestrin::hashing
