/*
 * Shifts the sums to mean 0 and divides them by their Euclidean length, in place: 1, 2, 3 become
 * about -0.707, 0, 0.707.
 */
#include "dataset/blocks/history/HistoryNormalization.h"

#include <cmath>

namespace kestrin::dataset {

void normalizeHistory(std::vector<float>& sums) {
  float total = 0;
  for (float sum : sums) {
    total += sum;
  }
  const float mean = total / static_cast<float>(sums.size());
  float squares = 0;
  for (float& sum : sums) {
    sum -= mean;
    squares += sum * sum;
  }
  // Avoids dividing by zero; an empty history also stops here.
  if (squares != 0) {
    const float scale = 1 / std::sqrt(squares);
    for (float& sum : sums) {
      sum *= scale;
    }
  }
}

}  // namespace kestrin::dataset
