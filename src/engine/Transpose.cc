#include "engine/Transpose.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "utils/ParallelLoop.h"

namespace kestrin::vorn {

namespace {

// Square tiles whose source and target lines both stay in a core's cache.
constexpr size_t kTile = 64;

}  // namespace

void transposeInPlace(std::vector<float>& values, size_t rows, size_t cols) {
  if (values.size() != rows * cols) {
    throw std::logic_error("Cannot transpose " + std::to_string(values.size()) + " values as a " +
                           std::to_string(rows) + " x " + std::to_string(cols) + " array.");
  }
  if (rows <= 1 || cols <= 1) {
    return;
  }
  std::vector<float> transposed(values.size());
  const size_t row_tiles = (rows + kTile - 1) / kTile;
  parallel::forEach(row_tiles, [&](size_t tile) {
    const size_t row_end = std::min(rows, (tile + 1) * kTile);
    for (size_t col_begin = 0; col_begin < cols; col_begin += kTile) {
      const size_t col_end = std::min(cols, col_begin + kTile);
      for (size_t r = tile * kTile; r < row_end; r++) {
        for (size_t c = col_begin; c < col_end; c++) {
          transposed[c * rows + r] = values[r * cols + c];
        }
      }
    }
  });
  values = std::move(transposed);
}

}  // namespace kestrin::vorn
