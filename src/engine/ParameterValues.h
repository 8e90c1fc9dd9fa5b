#pragma once

#include <cstdint>
#include <vector>

namespace kestrin::vorn {

// The parameter or gradient vectors of a model's ops, in the model's order.
using ParameterList = std::vector<std::vector<float>*>;

uint64_t totalSize(const ParameterList& values);

// The vectors one after the other in one new array.
std::vector<float> concatenateValues(const ParameterList& values);

// Copies `n` floats into the vectors one after the other. Refuses, writing
// nothing, unless `n` is exactly their total size.
void setValues(const ParameterList& values, const float* new_values, uint64_t n);

}  // namespace kestrin::vorn
