#pragma once

#include <cstdint>

// The inner loops over one weight row and a sparse vector that the fully
// connected kernels and their gradient log share; the loops over whole rows
// are in engine/kernels/VectorKernels.h.
namespace kestrin::vorn::row_kernels {

// Asks for a row's cache lines ahead of its use: rows of a wide layer are
// scattered through memory, too far apart for the hardware to guess.
inline void prefetch(const float* row, uint64_t n) {
  constexpr uint64_t kFloatsPerLine = 16;
  for (uint64_t j = 0; j < n; j += kFloatsPerLine) {
    __builtin_prefetch(row + j);
  }
}

// The dot product of a row with a sparse vector.
inline float gatherDot(const float* row, const uint32_t* indices, const float* values, uint64_t n) {
  float sum = 0.0F;
  for (uint64_t j = 0; j < n; j++) {
    sum += values[j] * row[indices[j]];
  }
  return sum;
}

// target[j] += scale * row[indices[j]]: a row's entries at a sparse vector's
// indices.
inline void addScaledGathered(float* target, float scale, const float* row, const uint32_t* indices,
                              uint64_t n) {
  for (uint64_t j = 0; j < n; j++) {
    target[j] += scale * row[indices[j]];
  }
}

// row[indices[j]] += values[j] * scale for every entry of a sparse vector.
inline void scatterScaled(float* row, float scale, const uint32_t* indices, const float* values,
                          uint64_t n) {
  for (uint64_t j = 0; j < n; j++) {
    row[indices[j]] += values[j] * scale;
  }
}

}  // namespace kestrin::vorn::row_kernels
