#pragma once

#include "vector/VornVector.h"

namespace kestrin::vorn_v1 {

// The sum of (label - output)^2 over every neuron either vector holds, an
// absent entry counting as 0.
float squaredDeviation(const VornVector& output, const VornVector& labels);

// The sum of the squared activations.
float squaredNorm(const VornVector& vector);

}  // namespace kestrin::vorn_v1
