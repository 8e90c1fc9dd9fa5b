#include "engine/kernels/MatrixKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

namespace kestrin::vorn::matrix_kernels {

namespace {

// A tile is kTileRows samples by kTileNeurons neurons: sixteen accumulators,
// the samples' vectors and one weight vector fit the 32 registers.
constexpr size_t kTileRows = 4;
constexpr size_t kTileNeurons = 4;
// Weight rows that stay in the first-level cache while every tile of samples
// passes over them (16 rows of 512 floats: 32 KB).
constexpr size_t kPanelBytes = 32 * 1024;

__attribute__((target("avx512f"))) __mmask16 tailMask(size_t remaining) {
  return static_cast<__mmask16>((1U << remaining) - 1);
}

// GCC 12 reports its own _mm512_reduce_add_ps as reading an uninitialised
// value: the "undefined" upper half that _mm512_extractf64x4_pd starts from,
// which the instruction overwrites whole.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
template <size_t kRows, size_t kNeurons>
__attribute__((target("avx512f"))) void tile(const float* const* x, const float* const* w,
                                             size_t n_cols, float* const* out, size_t neuron) {
  __m512 acc[kRows][kNeurons];
#pragma GCC unroll 4
  for (size_t r = 0; r < kRows; r++) {
#pragma GCC unroll 4
    for (size_t n = 0; n < kNeurons; n++) {
      acc[r][n] = _mm512_setzero_ps();
    }
  }
  for (size_t j = 0; j < n_cols; j += 16) {
    const __mmask16 lanes =
        j + 16 <= n_cols ? static_cast<__mmask16>(0xFFFF) : tailMask(n_cols - j);
    __m512 xs[kRows];
#pragma GCC unroll 4
    for (size_t r = 0; r < kRows; r++) {
      xs[r] = _mm512_maskz_loadu_ps(lanes, x[r] + j);
    }
#pragma GCC unroll 4
    for (size_t n = 0; n < kNeurons; n++) {
      const __m512 ws = _mm512_maskz_loadu_ps(lanes, w[n] + j);
#pragma GCC unroll 4
      for (size_t r = 0; r < kRows; r++) {
        acc[r][n] = _mm512_fmadd_ps(xs[r], ws, acc[r][n]);
      }
    }
  }
#pragma GCC unroll 4
  for (size_t r = 0; r < kRows; r++) {
#pragma GCC unroll 4
    for (size_t n = 0; n < kNeurons; n++) {
      out[r][neuron + n] = _mm512_reduce_add_ps(acc[r][n]);
    }
  }
}
#pragma GCC diagnostic pop

using TileKernel = void (*)(const float* const*, const float* const*, size_t, float* const*,
                            size_t);

// One instantiation per tile shape, so that partial tiles at the edges keep
// their accumulators in registers too.
template <size_t kRows, size_t... kNeurons>
constexpr std::array<TileKernel, kTileNeurons> tilesOfRows(std::index_sequence<kNeurons...>) {
  return {&tile<kRows, kNeurons + 1>...};
}

template <size_t... kRows>
constexpr std::array<std::array<TileKernel, kTileNeurons>, kTileRows> tilesByShape(
    std::index_sequence<kRows...>) {
  return {tilesOfRows<kRows + 1>(std::make_index_sequence<kTileNeurons>())...};
}

constexpr auto kTiles = tilesByShape(std::make_index_sequence<kTileRows>());

}  // namespace

bool hasRowDots(VectorIsa isa) { return isa == VectorIsa::kAvx512; }

void rowDots(const float* const* x, size_t rows, const float* weights, size_t neurons,
             size_t n_cols, float* const* out) {
  if (!hasRowDots()) {
    throw std::logic_error("rowDots needs AVX-512.");
  }
  const size_t panel =
      std::max(kTileNeurons, kPanelBytes / std::max<size_t>(1, n_cols * sizeof(float)) /
                                 kTileNeurons * kTileNeurons);
  for (size_t first = 0; first < neurons; first += panel) {
    const size_t last = std::min(neurons, first + panel);
    for (size_t r = 0; r < rows; r += kTileRows) {
      const size_t tile_rows = std::min(kTileRows, rows - r);
      for (size_t n = first; n < last; n += kTileNeurons) {
        const size_t tile_neurons = std::min(kTileNeurons, last - n);
        const float* w[kTileNeurons];
        for (size_t i = 0; i < tile_neurons; i++) {
          w[i] = weights + (n + i) * n_cols;
        }
        kTiles[tile_rows - 1][tile_neurons - 1](x + r, w, n_cols, out + r, n);
      }
    }
  }
}

}  // namespace kestrin::vorn::matrix_kernels
