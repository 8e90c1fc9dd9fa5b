#pragma once

#include <cstddef>
#include <vector>

namespace kestrin::vorn {

// Rewrites a row-major rows x cols array as its cols x rows transpose, in
// parallel over tiles (a wide layer's arrays are tens of megabytes).
void transposeInPlace(std::vector<float>& values, size_t rows, size_t cols);

}  // namespace kestrin::vorn
