#pragma once

#include <vector>

namespace kestrin::dataset {

// Centres a history of window sums on their mean and scales it to unit
// length in single precision; sums that are all equal stay at 0, and a NaN
// spreads as it would. The history blocks and temporal transformations
// share it, so that both give trained models the same features.
void normalizeHistory(std::vector<float>& sums);

}  // namespace kestrin::dataset
