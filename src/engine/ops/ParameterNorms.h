#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kestrin::vorn {

using ParameterNorms = std::vector<std::pair<std::string, double>>;

// Appends `name` + "_l1_norm", "_l2_norm" and "_l_inf_norm" of `values`, in
// that order; all three are 0 for an empty vector.
void appendParameterNorms(const std::vector<float>& values, const std::string& name,
                          ParameterNorms& norms);

}  // namespace kestrin::vorn
