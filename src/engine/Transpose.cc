#include "engine/Transpose.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "utils/ParallelLoop.h"

namespace kestrin::vorn {

namespace {

// Square tiles whose source and target lines both stay in a core's cache.
constexpr size_t kTile = 64;

}  // namespace

std::vector<float> transposed(const std::vector<float>& values, size_t rows, size_t cols) {
  std::vector<float> result(values.size());
  transposeInto(values, rows, cols, result);
  return result;
}

void transposeInto(const std::vector<float>& values, size_t rows, size_t cols,
                   std::vector<float>& result) {
  if (values.size() != rows * cols) {
    throw std::logic_error("Cannot transpose " + std::to_string(values.size()) + " values as a " +
                           std::to_string(rows) + " x " + std::to_string(cols) + " array.");
  }
  if (result.size() != values.size()) {
    throw std::logic_error("Cannot transpose " + std::to_string(values.size()) + " values into " +
                           std::to_string(result.size()) + ".");
  }
  const size_t row_tiles = (rows + kTile - 1) / kTile;
  const size_t col_tiles = (cols + kTile - 1) / kTile;
  // Over tiles, not rows: a wide layer has few rows one way or the other.
  parallel::forEach(row_tiles * col_tiles, [&](size_t tile) {
    const size_t row_begin = tile / col_tiles * kTile;
    const size_t col_begin = tile % col_tiles * kTile;
    const size_t row_end = std::min(rows, row_begin + kTile);
    const size_t col_end = std::min(cols, col_begin + kTile);
    for (size_t r = row_begin; r < row_end; r++) {
      for (size_t c = col_begin; c < col_end; c++) {
        result[c * rows + r] = values[r * cols + c];
      }
    }
  });
}

}  // namespace kestrin::vorn
