#pragma once

#include <cstddef>
#include <vector>

namespace kestrin::vorn {

// The cols x rows transpose of a row-major rows x cols array, made in
// parallel over tiles (a wide layer's arrays are tens of megabytes).
std::vector<float> transposed(const std::vector<float>& values, size_t rows, size_t cols);

// The same into `result`, which must hold as many values: reusing memory
// spares the first touch of each of its pages, which costs more than the
// reordering itself.
void transposeInto(const std::vector<float>& values, size_t rows, size_t cols,
                   std::vector<float>& result);

}  // namespace kestrin::vorn
