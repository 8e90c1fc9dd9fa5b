#include "hashing/BinWinners.h"

#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <limits>

#include "utils/VectorIsa.h"

namespace kestrin::hashing {

namespace {

// Padding lanes beyond this share would cost more than the vector saves.
constexpr size_t kMaxLanesPerEntry = 2;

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

}  // namespace

BinWinners::BinWinners(const std::vector<uint32_t>& bins, const std::vector<uint32_t>& dimensions,
                       const std::vector<uint32_t>& positions) {
  if (hostVectorIsa() < VectorIsa::kAvx2) {
    return;
  }
  for (size_t k = 0; k < bins.size(); k++) {
    if (k == 0 || bins[k] != bins[k - 1] || _group_lanes.back() == kLanes) {
      _group_bins.push_back(bins[k]);
      _group_lanes.push_back(0);
      _dimensions.resize(_dimensions.size() + kLanes, 0);
      _positions.resize(_positions.size() + kLanes, 0);
    }
    size_t lane = (_group_bins.size() - 1) * kLanes + _group_lanes.back()++;
    _dimensions[lane] = dimensions[k];
    _positions[lane] = positions[k];
    if (_dimensions.size() > kMaxLanesPerEntry * bins.size() + kLanes) {
      *this = BinWinners();
      return;
    }
  }
}

void BinWinners::findWinners(const float* values, float no_winner, uint32_t* codes) const {
  findWinnersAvx2(values, no_winner, _group_bins.data(), _group_lanes.data(), _dimensions.data(),
                  _positions.data(), _group_bins.size(), codes);
}

}  // namespace kestrin::hashing
