#pragma once

#include <cstddef>
#include <vector>

namespace kestrin::vorn {

// The cols x rows transpose of a row-major rows x cols array, made in
// parallel over tiles (a wide layer's arrays are tens of megabytes).
std::vector<float> transposed(const std::vector<float>& values, size_t rows, size_t cols);

}  // namespace kestrin::vorn
