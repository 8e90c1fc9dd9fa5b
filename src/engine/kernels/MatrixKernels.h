#pragma once

#include <cstddef>

#include "utils/VectorIsa.h"

// Float kernels over several samples at once, for inference: unlike the
// vector kernels they sum in their own order, so their results match the
// per-sample path only up to rounding.
namespace kestrin::vorn::matrix_kernels {

// Whether `rowDots` runs on hosts of this instruction set (AVX-512 only).
bool hasRowDots(VectorIsa isa = hostVectorIsa());

// out[r][n] = the dot product of x[r] with weights row n (n_cols floats from
// weights + n * n_cols), for r < rows and n < neurons. Each weight row is
// read once per block of four samples from cache, rather than once per
// sample. Each product is summed in sixteen lanes with fused multiply-adds
// (lane l takes the elements l, l + 16, ...), then the lanes are added in a
// tree. Needs `hasRowDots`.
void rowDots(const float* const* x, size_t rows, const float* weights, size_t neurons,
             size_t n_cols, float* const* out);

}  // namespace kestrin::vorn::matrix_kernels
