/*
 * Checks the transpose entry by entry against its definition, then that transposing back restores
 * the input, and that sizes not matching the shape throw.
 */
#include "engine/Transpose.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kestrin::vorn {
namespace {

TEST(Transpose, MatchesThePlainTransposeAcrossTileEdges) {
  // Includes single rows and columns, sides that are no multiple of 64, and an empty matrix.
  const std::vector<std::pair<size_t, size_t>> shapes = {{1, 5},    {5, 1},    {3, 4}, {64, 64},
                                                         {70, 130}, {130, 70}, {0, 3}};
  for (const auto& [rows, cols] : shapes) {
    std::vector<float> values(rows * cols);
    for (size_t k = 0; k < values.size(); k++) {
      values[k] = static_cast<float>(k);
    }
    std::vector<float> result = transposed(values, rows, cols);
    ASSERT_EQ(result.size(), values.size());
    for (size_t r = 0; r < rows; r++) {
      for (size_t c = 0; c < cols; c++) {
        // In the 3 x 4 case, row 1, column 2 moves from index 6 to 2 * 3 + 1 = 7.
        ASSERT_EQ(result[c * rows + r], values[r * cols + c]) << rows << " x " << cols;
      }
    }
    EXPECT_EQ(transposed(result, cols, rows), values);
  }
}

TEST(Transpose, RefusesAShapeThatDoesNotFit) {
  EXPECT_THROW(transposed(std::vector<float>(6, 1.0F), 4, 2), std::logic_error);
  std::vector<float> result(5, 2.0F);
  EXPECT_THROW(transposeInto(std::vector<float>(6, 1.0F), 3, 2, result), std::logic_error);
  // The size check must come before any write.
  EXPECT_EQ(result, std::vector<float>(5, 2.0F));
}

}  // namespace
}  // namespace kestrin::vorn
