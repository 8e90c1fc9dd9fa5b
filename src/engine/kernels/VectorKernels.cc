/*
 * Runs the float loops of training as plain, AVX2 and AVX-512 kernels that agree on every float. A
 * public function hands its three kernels to byIsa, which calls the one for the given instruction
 * set; the target attributes let the wide ones be compiled into a program whose host may lack
 * those instructions. Elements past the last full vector are finished singly by the AVX2 kernels
 * and, outside the dot products, by masked lanes in the AVX-512 ones. The overloads with a
 * look-ahead also prefetch other rows, a cache line for each line computed. No state is kept
 * between calls.
 */
#include "engine/kernels/VectorKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace kestrin::vorn::vector_kernels {

namespace {

// ---- Adam ----

void adamBaseline(const AdamStep& step, float* params, float* grads, float* momentum,
                  float* velocity, size_t n) {
#pragma omp simd
  for (size_t k = 0; k < n; k++) {
    step(params[k], grads[k], momentum[k], velocity[k]);
  }
}

// Sixteen floats of four bytes fill a 64-byte cache line, so one prefetch per array covers this
// many elements.
constexpr size_t kFloatsPerLine = 16;

void prefetchLine(const AdamAhead& ahead, size_t k) {
  __builtin_prefetch(ahead.params + k);
  __builtin_prefetch(ahead.momentum + k);
  __builtin_prefetch(ahead.velocity + k);
}

// A line of elements at a time through `kernel`, asking for `ahead`'s line
// before each.
template <class Kernel>
void adamByLines(Kernel kernel, const AdamStep& step, float* params, float* grads, float* momentum,
                 float* velocity, size_t n, const AdamAhead& ahead) {
  // A line is two whole AVX2 vectors, so cutting the row this way adds no scalar tails: 40
  // elements go as 16, 16 and 8. Elements do not depend on each other, so the results equal those
  // of one call on the whole row.
  for (size_t k = 0; k < n; k += kFloatsPerLine) {
    prefetchLine(ahead, k);
    size_t line = std::min(kFloatsPerLine, n - k);
    kernel(step, params + k, grads + k, momentum + k, velocity + k, line);
  }
}

// Follows AdamStep's operator() operation by operation, eight elements at a time. Multiply and add
// stay separate, since a fused instruction rounds once and would differ from the baseline in the
// last bit.
__attribute__((target("avx2"))) void adamAvx2(const AdamStep& step, float* params, float* grads,
                                              float* momentum, float* velocity, size_t n) {
  const __m256 beta1 = _mm256_set1_ps(step.beta1);
  const __m256 beta2 = _mm256_set1_ps(step.beta2);
  const __m256 eps = _mm256_set1_ps(step.eps);
  const __m256 learning_rate = _mm256_set1_ps(step.learning_rate);
  const __m256 momentum_correction = _mm256_set1_ps(step.momentum_correction);
  const __m256 velocity_correction = _mm256_set1_ps(step.velocity_correction);
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    __m256 g = _mm256_loadu_ps(grads + k);
    __m256 g2 = _mm256_mul_ps(g, g);
    // With beta1 0.9, momentum 1 and g 2 this gives (1 - 2) * 0.9 + 2 = 1.1. The equal formula
    // beta1 * m + (1 - beta1) * g would round differently.
    __m256 m =
        _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(momentum + k), g), beta1), g);
    __m256 v =
        _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(velocity + k), g2), beta2), g2);
    __m256 denominator =
        _mm256_mul_ps(_mm256_add_ps(_mm256_sqrt_ps(_mm256_div_ps(v, velocity_correction)), eps),
                      momentum_correction);
    __m256 p = _mm256_add_ps(_mm256_loadu_ps(params + k),
                             _mm256_div_ps(_mm256_mul_ps(learning_rate, m), denominator));
    _mm256_storeu_ps(momentum + k, m);
    _mm256_storeu_ps(velocity + k, v);
    _mm256_storeu_ps(params + k, p);
    _mm256_storeu_ps(grads + k, _mm256_setzero_ps());
  }
  // At most seven elements are left, and the scalar rule gives them the floats a vector lane
  // would.
  for (; k < n; k++) {
    step(params[k], grads[k], momentum[k], velocity[k]);
  }
}

// The lanes of the last, partial vector of n floats.
__attribute__((target("avx512f"))) __mmask16 tailMask(size_t remaining) {
  // With 5 left the mask is (1 << 5) - 1 = 31, the low five lanes. Full vectors are answered apart
  // because shifting a 32-bit value by 32 or more is undefined.
  return remaining >= 16 ? static_cast<__mmask16>(0xFFFF)
                         : static_cast<__mmask16>((1U << remaining) - 1);
}

// With `ahead`, a line of each of its arrays per vector stepped.
__attribute__((target("avx512f"))) void adamAvx512(const AdamStep& step, float* params,
                                                   float* grads, float* momentum, float* velocity,
                                                   size_t n, const AdamAhead* ahead) {
  const __m512 beta1 = _mm512_set1_ps(step.beta1);
  const __m512 beta2 = _mm512_set1_ps(step.beta2);
  const __m512 eps = _mm512_set1_ps(step.eps);
  const __m512 learning_rate = _mm512_set1_ps(step.learning_rate);
  const __m512 momentum_correction = _mm512_set1_ps(step.momentum_correction);
  const __m512 velocity_correction = _mm512_set1_ps(step.velocity_correction);
  for (size_t k = 0; k < n; k += 16) {
    if (ahead != nullptr) {
      prefetchLine(*ahead, k);
    }
    // Lanes past the end compute on zeros, which the divisions survive, and
    // are never stored.
    const __mmask16 lanes = tailMask(n - k);
    // A masked load does not access memory for the lanes left out, so the last vector may extend
    // past the end of the arrays.
    __m512 g = _mm512_maskz_loadu_ps(lanes, grads + k);
    __m512 g2 = _mm512_mul_ps(g, g);
    __m512 m = _mm512_add_ps(
        _mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, momentum + k), g), beta1), g);
    __m512 v = _mm512_add_ps(
        _mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(lanes, velocity + k), g2), beta2), g2);
    __m512 denominator =
        _mm512_mul_ps(_mm512_add_ps(_mm512_sqrt_ps(_mm512_div_ps(v, velocity_correction)), eps),
                      momentum_correction);
    __m512 p = _mm512_add_ps(_mm512_maskz_loadu_ps(lanes, params + k),
                             _mm512_div_ps(_mm512_mul_ps(learning_rate, m), denominator));
    _mm512_mask_storeu_ps(momentum + k, lanes, m);
    _mm512_mask_storeu_ps(velocity + k, lanes, v);
    _mm512_mask_storeu_ps(params + k, lanes, p);
    _mm512_mask_storeu_ps(grads + k, lanes, _mm512_setzero_ps());
  }
}

// ---- target += scale * source ----

void addScaledBaseline(float* target, float scale, const float* source, size_t n) {
#pragma omp simd
  for (size_t j = 0; j < n; j++) {
    target[j] += scale * source[j];
  }
}

__attribute__((target("avx2"))) void addScaledAvx2(float* target, float scale, const float* source,
                                                   size_t n) {
  const __m256 factor = _mm256_set1_ps(scale);
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    _mm256_storeu_ps(target + j, _mm256_add_ps(_mm256_loadu_ps(target + j),
                                               _mm256_mul_ps(factor, _mm256_loadu_ps(source + j))));
  }
  for (; j < n; j++) {
    target[j] += scale * source[j];
  }
}

// The target is asked for with intent to write, as the later call stores to it. Each pointer is
// tested on its own, so a caller can look ahead in just one array.
void prefetchLine(const AddScaledAhead& ahead, size_t k) {
  if (ahead.target != nullptr) {
    __builtin_prefetch(ahead.target + k, /* rw= */ 1);
  }
  if (ahead.source != nullptr) {
    __builtin_prefetch(ahead.source + k);
  }
}

// With `ahead`, a line of each of its arrays per vector added.
__attribute__((target("avx512f"))) void addScaledAvx512(float* target, float scale,
                                                        const float* source, size_t n,
                                                        const AddScaledAhead* ahead) {
  const __m512 factor = _mm512_set1_ps(scale);
  for (size_t j = 0; j < n; j += 16) {
    if (ahead != nullptr) {
      prefetchLine(*ahead, j);
    }
    // For n = 20 the second vector has n - j = 4 and the mask 0b1111: four sums are stored, and
    // the floats after the end stay as they are.
    const __mmask16 lanes = tailMask(n - j);
    __m512 sum = _mm512_add_ps(_mm512_maskz_loadu_ps(lanes, target + j),
                               _mm512_mul_ps(factor, _mm512_maskz_loadu_ps(lanes, source + j)));
    _mm512_mask_storeu_ps(target + j, lanes, sum);
  }
}

// ---- the largest value ----

float maxValueBaseline(const float* values, size_t n) {
  // Needs n > 0, since the end of an empty range must not be dereferenced. max_element moves on
  // only to a strictly larger value, so the first of equal ones is returned.
  return *std::max_element(values, values + n);
}

// The largest value is the same in any order, except that a NaN makes the
// answer depend on its place and equal zeros differ in sign: those two cases
// take the scan in order.
float firstOfLargest(const float* values, size_t n, float largest, bool saw_nan) {
  // Tested before the zero case, because a maximum gathered past a NaN means nothing: the vector
  // instruction returns its second operand when either is NaN.
  if (saw_nan) {
    return maxValueBaseline(values, n);
  }
  // Both this comparison and the one in find treat -0 and 0 as equal, so the first zero of either
  // sign is returned: {-1, -0, 0} gives -0. A match is certain, as largest is one of these values.
  if (largest == 0.0F) {
    return *std::find(values, values + n, 0.0F);
  }
  return largest;
}

__attribute__((target("avx2"))) float maxValueAvx2(const float* values, size_t n) {
  // Starting from values[0] keeps the result one of the values, whatever their range, and means
  // that n must be at least 1.
  __m256 largest = _mm256_set1_ps(values[0]);
  __m256 nan = _mm256_setzero_ps();
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    __m256 v = _mm256_loadu_ps(values + k);
    // A lane is unordered with itself only when it is NaN. The marks are gathered over the whole
    // run, because the maximum alone can lose a NaN met early.
    nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    largest = _mm256_max_ps(largest, v);
  }
  // Folds eight lanes to four, four to two and two to one. The order is free, since firstOfLargest
  // settles the NaNs and zeros for which it would matter.
  __m128 half = _mm_max_ps(_mm256_castps256_ps128(largest), _mm256_extractf128_ps(largest, 1));
  half = _mm_max_ps(half, _mm_movehl_ps(half, half));
  half = _mm_max_ss(half, _mm_shuffle_ps(half, half, 1));
  float result = _mm_cvtss_f32(half);
  bool saw_nan = _mm256_movemask_ps(nan) != 0;
  for (; k < n; k++) {
    saw_nan |= values[k] != values[k];
    result = std::max(result, values[k]);
  }
  return firstOfLargest(values, n, result, saw_nan);
}

__attribute__((target("avx512f"))) float maxValueAvx512(const float* values, size_t n) {
  __m512 largest = _mm512_set1_ps(values[0]);
  __mmask16 nan = 0;
  for (size_t k = 0; k < n; k += 16) {
    const __mmask16 lanes = tailMask(n - k);
    // Lanes past the end repeat the first value, which cannot change the
    // largest.
    __m512 v = _mm512_mask_loadu_ps(_mm512_set1_ps(values[0]), lanes, values + k);
    // Padding lanes hold values[0], so they show a NaN only if the first vector has already marked
    // it.
    nan |= _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
    largest = _mm512_max_ps(largest, v);
  }
  return firstOfLargest(values, n, _mm512_reduce_max_ps(largest), nan != 0);
}

// ---- values *= factor ----

void scaleBaseline(float* values, float factor, size_t n) {
#pragma omp simd
  for (size_t k = 0; k < n; k++) {
    values[k] *= factor;
  }
}

__attribute__((target("avx2"))) void scaleAvx2(float* values, float factor, size_t n) {
  const __m256 by = _mm256_set1_ps(factor);
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    _mm256_storeu_ps(values + k, _mm256_mul_ps(_mm256_loadu_ps(values + k), by));
  }
  for (; k < n; k++) {
    values[k] *= factor;
  }
}

__attribute__((target("avx512f"))) void scaleAvx512(float* values, float factor, size_t n) {
  const __m512 by = _mm512_set1_ps(factor);
  for (size_t k = 0; k < n; k += 16) {
    const __mmask16 lanes = tailMask(n - k);
    _mm512_mask_storeu_ps(values + k, lanes,
                          _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, values + k), by));
  }
}

// ---- ReLU and its gradient ----

void reluBaseline(float* values, size_t n) {
  for (size_t k = 0; k < n; k++) {
    values[k] = values[k] < 0.0F ? 0.0F : values[k];
  }
}

// max(0, v) gives its second operand unless the first is larger, so a NaN or
// -0 passes as it is, as in the baseline's comparison.
__attribute__((target("avx2"))) void reluAvx2(float* values, size_t n) {
  const __m256 zero = _mm256_setzero_ps();
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    _mm256_storeu_ps(values + k, _mm256_max_ps(zero, _mm256_loadu_ps(values + k)));
  }
  // The baseline takes the tail, and the whole array when n is below eight.
  reluBaseline(values + k, n - k);
}

__attribute__((target("avx512f"))) void reluAvx512(float* values, size_t n) {
  const __m512 zero = _mm512_setzero_ps();
  for (size_t k = 0; k < n; k += 16) {
    const __mmask16 lanes = tailMask(n - k);
    // Zero must stay the first operand, as in the AVX2 kernel; swapped, a NaN would become 0.
    _mm512_mask_storeu_ps(values + k, lanes,
                          _mm512_max_ps(zero, _mm512_maskz_loadu_ps(lanes, values + k)));
  }
}

void reluGradientBaseline(float* gradients, const float* activations, size_t n) {
  for (size_t k = 0; k < n; k++) {
    gradients[k] *= activations[k] > 0.0F ? 1.0F : 0.0F;
  }
}

__attribute__((target("avx2"))) void reluGradientAvx2(float* gradients, const float* activations,
                                                      size_t n) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0F);
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    // The comparison fills a lane with ones or zeros, and the AND with 1.0F turns that into the
    // factor 1 or 0. A NaN activation compares false and gives 0, like the scalar test.
    __m256 factor =
        _mm256_and_ps(_mm256_cmp_ps(_mm256_loadu_ps(activations + k), zero, _CMP_GT_OQ), one);
    _mm256_storeu_ps(gradients + k, _mm256_mul_ps(_mm256_loadu_ps(gradients + k), factor));
  }
  reluGradientBaseline(gradients + k, activations + k, n - k);
}

__attribute__((target("avx512f"))) void reluGradientAvx512(float* gradients,
                                                           const float* activations, size_t n) {
  const __m512 zero = _mm512_setzero_ps();
  const __m512 one = _mm512_set1_ps(1.0F);
  for (size_t k = 0; k < n; k += 16) {
    const __mmask16 lanes = tailMask(n - k);
    const __mmask16 positive =
        _mm512_cmp_ps_mask(_mm512_maskz_loadu_ps(lanes, activations + k), zero, _CMP_GT_OQ);
    // The factor is multiplied in rather than zeroing gradients by mask, which would lose the sign
    // of -3 * 0 = -0 and the NaN of infinity * 0.
    __m512 factor = _mm512_mask_blend_ps(positive, zero, one);
    _mm512_mask_storeu_ps(gradients + k, lanes,
                          _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, gradients + k), factor));
  }
}

// ---- dot products ----

// lane[l] of a row's four lanes into its dot product, after the elements
// from `j` on past the last full four went to lane 0.
float finishDot(float* lane, const float* x, size_t n, size_t j, const float* row) {
  // With n = 7 the callers stop at j = 4, and elements 4, 5 and 6 all join lane 0.
  for (size_t t = j; t < n; t++) {
    lane[0] += row[t] * x[t];
  }
  // Added strictly from left to right, since another grouping would round differently. The 0.0F
  // changes nothing but a -0, which it makes 0.
  return lane[0] + 0.0F + lane[1] + lane[2] + lane[3];
}

// Line `j` of each row ahead.
void prefetchRows(const float* const* ahead, size_t ahead_count, size_t j) {
  for (size_t a = 0; a < ahead_count; a++) {
    __builtin_prefetch(ahead[a] + j);
  }
}

template <size_t kRows>
void dotRowsOf(const float* x, size_t n, const float* const* rows, float* out,
               const float* const* ahead, size_t ahead_count) {
  // Unrolled, every row's lanes stay in a register; looped, they went
  // through memory at every step.
  __m128 lanes[kRows];
#pragma GCC unroll 8
  for (size_t r = 0; r < kRows; r++) {
    lanes[r] = _mm_setzero_ps();
  }
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    // j rises by four, so this holds at 0, 16, 32 and so on, once per sixteen floats.
    if (j % kFloatsPerLine == 0) {
      prefetchRows(ahead, ahead_count, j);
    }
    const __m128 xs = _mm_loadu_ps(x + j);
#pragma GCC unroll 8
    for (size_t r = 0; r < kRows; r++) {
      lanes[r] = _mm_add_ps(lanes[r], _mm_mul_ps(_mm_loadu_ps(rows[r] + j), xs));
    }
  }
  for (size_t r = 0; r < kRows; r++) {
    alignas(16) float lane[4];
    _mm_store_ps(lane, lanes[r]);
    out[r] = finishDot(lane, x, n, j, rows[r]);
  }
}

// Four rows' products of sixteen elements, moved so that block b of
// result t holds row b's products of elements 4t to 4t + 3.
__attribute__((target("avx512f"))) void transposeBlocks(__m512 (&products)[4]) {
  // The first round puts blocks 0 and 1 of two rows in a low vector and blocks 2 and 3 in a high
  // one. So low01 holds row 0's blocks 0 and 1, then row 1's; the second round takes its blocks 0
  // and 2 with those of low23, which gives block 0 of rows 0 to 3.
  const __m512 low01 = _mm512_shuffle_f32x4(products[0], products[1], _MM_SHUFFLE(1, 0, 1, 0));
  const __m512 high01 = _mm512_shuffle_f32x4(products[0], products[1], _MM_SHUFFLE(3, 2, 3, 2));
  const __m512 low23 = _mm512_shuffle_f32x4(products[2], products[3], _MM_SHUFFLE(1, 0, 1, 0));
  const __m512 high23 = _mm512_shuffle_f32x4(products[2], products[3], _MM_SHUFFLE(3, 2, 3, 2));
  products[0] = _mm512_shuffle_f32x4(low01, low23, _MM_SHUFFLE(2, 0, 2, 0));
  products[1] = _mm512_shuffle_f32x4(low01, low23, _MM_SHUFFLE(3, 1, 3, 1));
  products[2] = _mm512_shuffle_f32x4(high01, high23, _MM_SHUFFLE(2, 0, 2, 0));
  products[3] = _mm512_shuffle_f32x4(high01, high23, _MM_SHUFFLE(3, 1, 3, 1));
}

// The four-lane sums of four rows in one vector, block b for row b: sixteen
// elements of each row are multiplied as they lie, their products moved
// into place and added four elements at a time, in the four-lane loop's
// order. Half the arithmetic instructions of the four-lane kernel, for a
// shuffle per row and four elements. Groups past `count` repeat its last
// row and are not stored.
template <size_t kGroups>
__attribute__((target("avx512f"))) void dotRowsAvx512(const float* x, size_t n,
                                                      const float* const* rows, size_t count,
                                                      float* out, const float* const* ahead,
                                                      size_t ahead_count) {
  const float* grouped[kGroups * 4];
  for (size_t r = 0; r < kGroups * 4; r++) {
    // With five rows and two groups, entries 5 to 7 all point at rows[4], so that every group is
    // full. count must be at least 1, or count - 1 would wrap.
    grouped[r] = rows[std::min(r, count - 1)];
  }
  __m512 sums[kGroups];
#pragma GCC unroll 2
  for (size_t g = 0; g < kGroups; g++) {
    sums[g] = _mm512_setzero_ps();
  }
  size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    prefetchRows(ahead, ahead_count, j);
    const __m512 xs = _mm512_loadu_ps(x + j);
#pragma GCC unroll 2
    for (size_t g = 0; g < kGroups; g++) {
      __m512 products[4];
#pragma GCC unroll 4
      for (size_t b = 0; b < 4; b++) {
        products[b] = _mm512_mul_ps(_mm512_loadu_ps(grouped[4 * g + b] + j), xs);
      }
      // The sums that follow must take the products in turn from t = 0: lane 1 of a row then
      // gathers elements 1, 5, 9 and 13 in that order. Adding the products to each other first
      // would change the rounding.
      transposeBlocks(products);
#pragma GCC unroll 4
      for (size_t t = 0; t < 4; t++) {
        sums[g] = _mm512_add_ps(sums[g], products[t]);
      }
    }
  }
  // Each block of a vector belongs to one row, so once stored, row r's four lanes lie at lanes + 4
  // * r, across groups too.
  alignas(64) float lanes[kGroups * 16];
  for (size_t g = 0; g < kGroups; g++) {
    _mm512_store_ps(lanes + 16 * g, sums[g]);
  }
  // For n = 27 the vectors cover elements 0 to 15, this loop 16 to 23 in two steps, and finishDot
  // adds 24 to 26 to lane 0. Only the rows below count are finished, not the repeated ones.
  for (; j + 4 <= n; j += 4) {
    for (size_t r = 0; r < count; r++) {
      for (size_t l = 0; l < 4; l++) {
        lanes[4 * r + l] += grouped[r][j + l] * x[j + l];
      }
    }
  }
  for (size_t r = 0; r < count; r++) {
    out[r] = finishDot(lanes + 4 * r, x, n, j, grouped[r]);
  }
}

using DotRowsKernel = void (*)(const float*, size_t, const float* const*, float*,
                               const float* const*, size_t);

// One instantiation per count keeps every row's lanes in registers; no rows
// is no work.
template <size_t... kCounts>
constexpr std::array<DotRowsKernel, sizeof...(kCounts) + 1> dotRowsByCount(
    std::index_sequence<kCounts...> /* counts */) {
  // The empty lambda takes slot 0 and the pack slots 1 to kMaxDotRows, so the row count is itself
  // the index. The lookup is unchecked, so a count must not exceed that maximum.
  return {[](const float*, size_t, const float* const*, float*, const float* const*, size_t) {},
          &dotRowsOf<kCounts + 1>...};
}

constexpr auto kDotRowsByCount = dotRowsByCount(std::make_index_sequence<kMaxDotRows>());

void dotRowsOfCount(const float* x, size_t n, const float* const* rows, size_t count, float* out,
                    const float* const* ahead, size_t ahead_count) {
  kDotRowsByCount[count](x, n, rows, out, ahead, ahead_count);
}

__attribute__((target("avx512f"))) void dotRowsAvx512ByGroups(const float* x, size_t n,
                                                              const float* const* rows,
                                                              size_t count, float* out,
                                                              const float* const* ahead,
                                                              size_t ahead_count) {
  static_assert(kMaxDotRows == 8, "two groups of four rows");
  // Three rows fit one group and five need two. Zero rows must stop here, because the kernel reads
  // rows[count - 1].
  if (count > 4) {
    dotRowsAvx512<2>(x, n, rows, count, out, ahead, ahead_count);
  } else if (count > 0) {
    dotRowsAvx512<1>(x, n, rows, count, out, ahead, ahead_count);
  }
}

// The three kernels must return the same type, as the result is deduced from every return
// statement. Arguments go by value, so what a kernel needs by reference is captured in a lambda by
// the caller.
template <class Baseline, class Avx2, class Avx512, class... Args>
auto byIsa(VectorIsa isa, Baseline baseline, Avx2 avx2, Avx512 avx512, Args... args) {
  switch (isa) {
    case VectorIsa::kAvx512:
      return avx512(args...);
    case VectorIsa::kAvx2:
      return avx2(args...);
    case VectorIsa::kBaseline:
      break;
  }
  return baseline(args...);
}

}  // namespace

void adam(const AdamStep& step, float* params, float* grads, float* momentum, float* velocity,
          size_t n, VectorIsa isa) {
  auto avx512 = [](const AdamStep& step, float* params, float* grads, float* momentum,
                   float* velocity,
                   size_t n) { adamAvx512(step, params, grads, momentum, velocity, n, nullptr); };
  byIsa(isa, adamBaseline, adamAvx2, avx512, step, params, grads, momentum, velocity, n);
}

void adam(const AdamStep& step, float* params, float* grads, float* momentum, float* velocity,
          size_t n, const AdamAhead& ahead, VectorIsa isa) {
  // The narrow kernels have no look-ahead of their own, so adamByLines prefetches between their
  // lines; the AVX-512 kernel steps a line per vector and prefetches itself. Capturing by
  // reference holds because byIsa calls the kernel before this function returns.
  auto baseline = [&](auto... args) { adamByLines(adamBaseline, args..., ahead); };
  auto avx2 = [&](auto... args) { adamByLines(adamAvx2, args..., ahead); };
  auto avx512 = [&](auto... args) { adamAvx512(args..., &ahead); };
  byIsa(isa, baseline, avx2, avx512, step, params, grads, momentum, velocity, n);
}

void addScaled(float* target, float scale, const float* source, size_t n, VectorIsa isa) {
  auto avx512 = [](float* target, float scale, const float* source, size_t n) {
    addScaledAvx512(target, scale, source, n, nullptr);
  };
  byIsa(isa, addScaledBaseline, addScaledAvx2, avx512, target, scale, source, n);
}

void addScaled(float* target, float scale, const float* source, size_t n,
               const AddScaledAhead& ahead, VectorIsa isa) {
  // Wraps a kernel as adamByLines does for Adam. The kernel is captured by value, because this
  // parameter is gone by the time the wrapper runs, while ahead is still alive.
  auto byLines = [&](auto kernel) {
    return [&ahead, kernel](float* target, float scale, const float* source, size_t n) {
      for (size_t j = 0; j < n; j += kFloatsPerLine) {
        prefetchLine(ahead, j);
        kernel(target + j, scale, source + j, std::min(kFloatsPerLine, n - j));
      }
    };
  };
  auto avx512 = [&](float* target, float scale, const float* source, size_t n) {
    addScaledAvx512(target, scale, source, n, &ahead);
  };
  byIsa(isa, byLines(addScaledBaseline), byLines(addScaledAvx2), avx512, target, scale, source, n);
}

void dotRows(const float* x, size_t n, const float* const* rows, size_t count, float* out,
             const float* const* ahead, size_t ahead_count, VectorIsa isa) {
  // The four-lane kernel serves AVX2 as well: summing a row in eight lanes would add in another
  // order and give other floats.
  byIsa(isa, dotRowsOfCount, dotRowsOfCount, dotRowsAvx512ByGroups, x, n, rows, count, out, ahead,
        ahead_count);
}

float maxValue(const float* values, size_t n, VectorIsa isa) {
  return byIsa(isa, maxValueBaseline, maxValueAvx2, maxValueAvx512, values, n);
}

void scale(float* values, float factor, size_t n, VectorIsa isa) {
  byIsa(isa, scaleBaseline, scaleAvx2, scaleAvx512, values, factor, n);
}

void relu(float* values, size_t n, VectorIsa isa) {
  byIsa(isa, reluBaseline, reluAvx2, reluAvx512, values, n);
}

void reluGradient(float* gradients, const float* activations, size_t n, VectorIsa isa) {
  byIsa(isa, reluGradientBaseline, reluGradientAvx2, reluGradientAvx512, gradients, activations, n);
}

}  // namespace kestrin::vorn::vector_kernels
