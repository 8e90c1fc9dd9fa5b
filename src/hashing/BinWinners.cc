#include "hashing/BinWinners.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <limits>

namespace kestrin::hashing {

namespace {

// Padding lanes beyond this share would cost more than the vector saves.
constexpr size_t kMaxLanesPerEntry = 2;

constexpr size_t kGroupsPerVector = 2;

// Eight registers of sixteen floats.
constexpr uint32_t kHeldValues = 128;

__attribute__((target("avx2"))) void findWinnersAvx2(
    const float* values, float no_winner, const uint32_t* group_bins, const uint32_t* group_lanes,
    const uint32_t* dimensions, const uint32_t* positions, size_t groups, uint32_t* codes) {
  const __m256i lane_ids = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 floor = _mm256_set1_ps(no_winner);
  const __m256 never = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  float best = no_winner;
  for (size_t g = 0; g < groups; g++) {
    const uint32_t bin = group_bins[g];
    if (g == 0 || bin != group_bins[g - 1]) {
      best = no_winner;
    }
    // Loads one by one: a gather instruction is slower than eight loads on
    // processors with the gather-sampling mitigation.
    const uint32_t* d = dimensions + g * 8;
    __m256 v = _mm256_setr_ps(values[d[0]], values[d[1]], values[d[2]], values[d[3]], values[d[4]],
                              values[d[5]], values[d[6]], values[d[7]]);
    const __m256 used = _mm256_castsi256_ps(
        _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(group_lanes[g])), lane_ids));
    // Ordered: a NaN lane is never above the floor.
    const __m256 can_win = _mm256_and_ps(used, _mm256_cmp_ps(v, floor, _CMP_GT_OQ));
    v = _mm256_blendv_ps(never, v, can_win);
    __m256 top = _mm256_max_ps(v, _mm256_permute2f128_ps(v, v, 1));
    top = _mm256_max_ps(top, _mm256_shuffle_ps(top, top, 0b01001110));
    top = _mm256_max_ps(top, _mm256_shuffle_ps(top, top, 0b10110001));
    const float group_best = _mm256_cvtss_f32(top);
    // Strictly above: a tie keeps the earlier group's winner, as a scan
    // entry by entry would.
    if (group_best > best) {
      const int at_top =
          _mm256_movemask_ps(_mm256_and_ps(can_win, _mm256_cmp_ps(v, top, _CMP_EQ_OQ)));
      best = group_best;
      codes[bin] =
          positions[g * 8 + static_cast<uint32_t>(std::countr_zero(static_cast<unsigned>(at_top)))];
    }
  }
}

// GCC 12 takes its AVX-512 headers' deliberately undefined registers for
// uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

constexpr uint32_t kVectorLanes = kGroupsPerVector * BinWinners::kLanes;

// Each vector's masks, in this order.
enum VectorMask : size_t { kUsedLanes, kDimensionBit5, kDimensionBit6, kMasksPerVector };

__attribute__((target("avx512f"))) __mmask16 lanesBelow(uint32_t count) {
  return count >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1U << count) - 1);
}

// A dense input as the AVX-512 kernel reads it: with `kHeld`, its values
// below `reach` <= kHeldValues in eight registers, the rest zero, so that
// nothing past the input is read.
template <bool kHeld>
struct Avx512Input {
  const float* values;
  __m512 held[8] = {};

  __attribute__((target("avx512f"))) Avx512Input(const float* input, uint32_t reach)
      : values(input) {
    if constexpr (kHeld) {
#pragma GCC unroll 8
      for (uint32_t r = 0; r < 8; r++) {
        const uint32_t first = 16 * r;
        if (first < reach) {
          held[r] = _mm512_maskz_loadu_ps(lanesBelow(reach - first), values + first);
        }
      }
    }
  }

  // Sixteen lanes' values. Held, a two-register permute takes each lane's
  // value from every pair of registers by its dimension's bits 0 to 4, and
  // bits 5 and 6 choose among the four: seven instructions for sixteen loads
  // and fifteen insertions. Otherwise loaded one by one, as in the AVX2
  // kernel.
  __attribute__((target("avx512f"))) __m512 fetch(const uint32_t* dimensions,
                                                  const uint16_t* masks) const {
    if constexpr (kHeld) {
      const __m512i d = _mm512_loadu_si512(dimensions);
      const __mmask16 bit5 = masks[kDimensionBit5];
      const __m512 low = _mm512_mask_blend_ps(bit5, _mm512_permutex2var_ps(held[0], d, held[1]),
                                              _mm512_permutex2var_ps(held[2], d, held[3]));
      const __m512 high = _mm512_mask_blend_ps(bit5, _mm512_permutex2var_ps(held[4], d, held[5]),
                                               _mm512_permutex2var_ps(held[6], d, held[7]));
      return _mm512_mask_blend_ps(masks[kDimensionBit6], low, high);
    } else {
      const uint32_t* d = dimensions;
      return _mm512_setr_ps(values[d[0]], values[d[1]], values[d[2]], values[d[3]], values[d[4]],
                            values[d[5]], values[d[6]], values[d[7]], values[d[8]], values[d[9]],
                            values[d[10]], values[d[11]], values[d[12]], values[d[13]],
                            values[d[14]], values[d[15]]);
    }
  }
};

// Consecutive vectors of two groups each.
struct Vectors {
  const uint32_t* group_bins;
  const uint32_t* dimensions;
  const uint32_t* positions;
  const uint16_t* masks;
  size_t count;
};

// The lanes of vector `v` that may win, used and ordered above the floor (so
// never NaN), with their values; the others hold -inf.
struct Contenders {
  __m512 values;
  __mmask16 lanes;
};

template <bool kHeld>
__attribute__((target("avx512f"))) Contenders contenders(const Avx512Input<kHeld>& input,
                                                         const Vectors& vectors, size_t v,
                                                         __m512 floor) {
  const uint16_t* masks = vectors.masks + v * kMasksPerVector;
  const __m512 values = input.fetch(vectors.dimensions + v * kVectorLanes, masks);
  const __mmask16 lanes = _mm512_mask_cmp_ps_mask(masks[kUsedLanes], values, floor, _CMP_GT_OQ);
  const __m512 never = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  return {_mm512_mask_blend_ps(lanes, never, values), lanes};
}

// Every lane the largest value of its eight-lane half, by swaps within the
// half. With no NaN among them, the order of the maxima cannot matter.
__attribute__((target("avx512f"))) __m512 halfMaxima(__m512 values) {
  __m512 top = _mm512_max_ps(values, _mm512_permute_ps(values, 0b10110001));
  top = _mm512_max_ps(top, _mm512_permute_ps(top, 0b01001110));
  return _mm512_max_ps(top, _mm512_shuffle_f32x4(top, top, 0b10110001));
}

// Lanes of the contenders holding `top`'s value; -0 and +0 are equal, so
// the first of either wins, as in a scan.
__attribute__((target("avx512f"))) unsigned lanesAt(const Contenders& c, __m512 top) {
  return _mm512_mask_cmp_ps_mask(c.lanes, c.values, top, _CMP_EQ_OQ);
}

uint32_t firstLane(unsigned lanes) { return static_cast<uint32_t>(std::countr_zero(lanes)); }

// Whole bins, one to a half: the first lane at its half's largest value
// wins, with no comparison across vectors.
template <bool kHeld>
__attribute__((target("avx512f"))) void findPairWinners(const Avx512Input<kHeld>& input,
                                                        __m512 floor, const Vectors& pairs,
                                                        uint32_t* codes) {
  for (size_t v = 0; v < pairs.count; v++) {
    const Contenders c = contenders(input, pairs, v, floor);
    const unsigned at_top = lanesAt(c, halfMaxima(c.values));
    const uint32_t* positions = pairs.positions + v * kVectorLanes;
    const uint32_t* bins = pairs.group_bins + v * kGroupsPerVector;
    // The first lane of all is the low half's when it has any.
    if ((at_top & 0xFFU) != 0) {
      codes[bins[0]] = positions[firstLane(at_top)];
    }
    if ((at_top >> 8) != 0) {
      codes[bins[1]] = positions[8 + firstLane(at_top >> 8)];
    }
  }
}

// Bins of more than eight entries, sixteen at a time, as the AVX2 kernel
// takes eight.
template <bool kHeld>
__attribute__((target("avx512f"))) void findWideWinners(const Avx512Input<kHeld>& input,
                                                        __m512 floor, float no_winner,
                                                        const Vectors& wide, uint32_t* codes) {
  float best = no_winner;
  for (size_t v = 0; v < wide.count; v++) {
    const uint32_t bin = wide.group_bins[v * kGroupsPerVector];
    if (v == 0 || bin != wide.group_bins[(v - 1) * kGroupsPerVector]) {
      best = no_winner;
    }
    const Contenders c = contenders(input, wide, v, floor);
    __m512 top = halfMaxima(c.values);
    top = _mm512_max_ps(top, _mm512_shuffle_f32x4(top, top, 0b01001110));
    const float vector_best = _mm512_cvtss_f32(top);
    // Strictly above: a tie keeps the earlier vector's winner.
    if (vector_best > best) {
      best = vector_best;
      codes[bin] = wide.positions[v * kVectorLanes + firstLane(lanesAt(c, top))];
    }
  }
}

template <bool kHeld>
__attribute__((target("avx512f"))) void findWinnersAvx512(const float* values, uint32_t reach,
                                                          float no_winner, const Vectors& pairs,
                                                          const Vectors& wide, uint32_t* codes) {
  const Avx512Input<kHeld> input(values, reach);
  const __m512 floor = _mm512_set1_ps(no_winner);
  findPairWinners(input, floor, pairs, codes);
  findWideWinners(input, floor, no_winner, wide, codes);
}

#pragma GCC diagnostic pop

// Calls `visit(begin, end)` with the entries [begin, end) of every bin.
template <class Visit>
void forEachBin(const std::vector<uint32_t>& bins, Visit visit) {
  for (size_t begin = 0, end = 0; begin < bins.size(); begin = end) {
    end = begin + 1;
    while (end < bins.size() && bins[end] == bins[begin]) {
      end++;
    }
    visit(begin, end);
  }
}

// In pairs, a bin of more than one group takes whole vectors.
size_t groupsOf(size_t entries, bool in_pairs) {
  const size_t groups = (entries + BinWinners::kLanes - 1) / BinWinners::kLanes;
  return in_pairs && groups > 1 ? groups + groups % kGroupsPerVector : groups;
}

}  // namespace

BinWinners::BinWinners(const std::vector<uint32_t>& bins, const std::vector<uint32_t>& dimensions,
                       const std::vector<uint32_t>& positions, VectorIsa isa) {
  if (isa < VectorIsa::kAvx2) {
    return;
  }
  const bool in_pairs = isa == VectorIsa::kAvx512;
  layOut(bins, dimensions, positions, in_pairs);
  if (_group_bins.empty()) {
    return;
  }
  if (in_pairs) {
    maskVectors();
  }
  _input_reach = *std::max_element(dimensions.begin(), dimensions.end()) + 1;
  _isa = isa;
}

// In pairs, the bins of one group first, then the larger ones; the order
// of bins cannot change their codes.
void BinWinners::layOut(const std::vector<uint32_t>& bins, const std::vector<uint32_t>& dimensions,
                        const std::vector<uint32_t>& positions, bool in_pairs) {
  size_t groups = 0;
  size_t whole_bins = 0;
  forEachBin(bins, [&](size_t begin, size_t end) {
    const size_t bin_groups = groupsOf(end - begin, in_pairs);
    groups += bin_groups;
    whole_bins += bin_groups == 1 ? 1 : 0;
  });
  if (in_pairs) {
    groups += whole_bins % kGroupsPerVector;
  }
  const size_t vector_lanes = in_pairs ? kGroupsPerVector * kLanes : kLanes;
  if (groups * kLanes > kMaxLanesPerEntry * bins.size() + vector_lanes) {
    return;
  }
  _group_bins.reserve(groups);
  _group_lanes.reserve(groups);
  _dimensions.reserve(groups * kLanes);
  _positions.reserve(groups * kLanes);
  auto add = [&](bool whole) {
    forEachBin(bins, [&](size_t begin, size_t end) {
      const size_t bin_groups = groupsOf(end - begin, in_pairs);
      if (!in_pairs || (bin_groups == 1) == whole) {
        addGroups(bins[begin], std::span(dimensions).subspan(begin, end - begin),
                  std::span(positions).subspan(begin, end - begin), bin_groups);
      }
    });
  };
  add(true);
  if (in_pairs) {
    if (_group_bins.size() % kGroupsPerVector != 0) {
      addGroups(_group_bins.back(), {}, {}, 1);
    }
    _pair_groups = _group_bins.size();
    add(false);
  }
}

void BinWinners::addGroups(uint32_t bin, std::span<const uint32_t> dimensions,
                           std::span<const uint32_t> positions, size_t groups) {
  for (size_t g = 0; g < groups; g++) {
    const size_t first = std::min(g * kLanes, dimensions.size());
    const size_t lanes = std::min<size_t>(kLanes, dimensions.size() - first);
    _group_bins.push_back(bin);
    _group_lanes.push_back(static_cast<uint32_t>(lanes));
    _dimensions.insert(_dimensions.end(), dimensions.begin() + first,
                       dimensions.begin() + first + lanes);
    _positions.insert(_positions.end(), positions.begin() + first,
                      positions.begin() + first + lanes);
    _dimensions.resize(_group_bins.size() * kLanes, 0);
    _positions.resize(_group_bins.size() * kLanes, 0);
  }
}

void BinWinners::maskVectors() {
  _vector_masks.reserve(_group_bins.size() / kGroupsPerVector * kMasksPerVector);
  for (size_t g = 0; g < _group_bins.size(); g += kGroupsPerVector) {
    std::array<uint16_t, kMasksPerVector> masks{};
    for (size_t lane = 0; lane < kVectorLanes; lane++) {
      const auto bit = static_cast<uint16_t>(1U << lane);
      const uint32_t dimension = _dimensions[g * kLanes + lane];
      masks[kUsedLanes] |= lane % kLanes < _group_lanes[g + lane / kLanes] ? bit : 0;
      masks[kDimensionBit5] |= (dimension & 32U) != 0 ? bit : 0;
      masks[kDimensionBit6] |= (dimension & 64U) != 0 ? bit : 0;
    }
    _vector_masks.insert(_vector_masks.end(), masks.begin(), masks.end());
  }
}

void BinWinners::findWinners(const float* values, float no_winner, uint32_t* codes) const {
  if (_isa == VectorIsa::kAvx512) {
    auto vectors = [this](size_t first_group, size_t end_group) {
      return Vectors{_group_bins.data() + first_group, _dimensions.data() + first_group * kLanes,
                     _positions.data() + first_group * kLanes,
                     _vector_masks.data() + first_group / kGroupsPerVector * kMasksPerVector,
                     (end_group - first_group) / kGroupsPerVector};
    };
    const Vectors pairs = vectors(0, _pair_groups);
    const Vectors wide = vectors(_pair_groups, _group_bins.size());
    if (_input_reach <= kHeldValues) {
      findWinnersAvx512<true>(values, _input_reach, no_winner, pairs, wide, codes);
    } else {
      findWinnersAvx512<false>(values, _input_reach, no_winner, pairs, wide, codes);
    }
    return;
  }
  findWinnersAvx2(values, no_winner, _group_bins.data(), _group_lanes.data(), _dimensions.data(),
                  _positions.data(), _group_bins.size(), codes);
}

}  // namespace kestrin::hashing
