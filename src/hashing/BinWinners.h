#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/VectorIsa.h"

namespace kestrin::hashing {

// The winner-takes-all step of DWTA over a dense input, a vector of entries at
// once: each bin's entries are laid out in groups of up to eight lanes, whose
// input values one vector maximum compares. AVX2 takes a group at a time;
// AVX-512 two, either two bins of up to eight entries or sixteen entries of a
// larger one, and holds an input of up to 128 values in registers. Without
// AVX2, and for tables whose bins are mostly far from full, `available` is
// false and the caller keeps its scalar loop.
class BinWinners {
 public:
  static constexpr uint32_t kLanes = 8;

  BinWinners() = default;

  // From the entries grouped by bin, ascending, each bin's in table order:
  // entry k is input dimension `dimensions[k]` of bin `bins[k]`, coding
  // `positions[k]` when it wins. `isa`, at most the host's, chooses the
  // kernel.
  BinWinners(const std::vector<uint32_t>& bins, const std::vector<uint32_t>& dimensions,
             const std::vector<uint32_t>& positions, VectorIsa isa = hostVectorIsa());

  bool available() const { return _isa != VectorIsa::kBaseline; }

  // For every bin with entries, the position of its first entry holding the
  // largest value above `no_winner` (NaN never wins); `codes` keeps its value
  // for a bin nothing won or no entry reaches. Every dimension must be below
  // the input's length.
  void findWinners(const float* values, float no_winner, uint32_t* codes) const;

 private:
  // The groups of every bin, or none for a table they would pad too much.
  void layOut(const std::vector<uint32_t>& bins, const std::vector<uint32_t>& dimensions,
              const std::vector<uint32_t>& positions, bool in_pairs);
  // `groups` groups of a bin, filled with its entries in order.
  void addGroups(uint32_t bin, std::span<const uint32_t> dimensions,
                 std::span<const uint32_t> positions, size_t groups);
  void maskVectors();

  VectorIsa _isa = VectorIsa::kBaseline;
  std::vector<uint32_t> _group_bins;
  std::vector<uint32_t> _group_lanes;
  // kLanes per group; unused lanes read dimension 0 and never win.
  std::vector<uint32_t> _dimensions;
  std::vector<uint32_t> _positions;
  // AVX-512: the first `_pair_groups` groups are whole bins, taken two at a
  // time; every later pair of groups belongs to one bin.
  size_t _pair_groups = 0;
  // AVX-512, three per vector of two groups: which lanes hold entries, and
  // bits 5 and 6 of their dimensions, which choose among the registers
  // holding a short input.
  std::vector<uint16_t> _vector_masks;
  // One past the largest dimension.
  uint32_t _input_reach = 0;
};

}  // namespace kestrin::hashing
