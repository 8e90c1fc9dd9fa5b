#pragma once

#include <cstdint>
#include <string>

namespace kestrin::data {

// "Invalid parameter: <name> must be greater than 0." for a value of 0.
void checkGreaterThanZero(uint64_t value, const std::string& name);

// "Invalid parameter: <name> must be between 0 and 1.0." for a value below 0
// or above 1. NaN is neither, so it passes: a NaN chance never wins a draw.
void checkProbability(float value, const std::string& name);

}  // namespace kestrin::data
