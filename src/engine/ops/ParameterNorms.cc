#include "engine/ops/ParameterNorms.h"

#include <algorithm>
#include <cmath>

namespace kestrin::vorn {

void appendParameterNorms(const std::vector<float>& values, const std::string& name,
                          ParameterNorms& norms) {
  double l1 = 0;
  double squares = 0;
  double l_inf = 0;
  for (float value : values) {
    double magnitude = std::abs(static_cast<double>(value));
    l1 += magnitude;
    // The square is formed in float, as the reported norms always were.
    float square = value * value;
    squares += square;
    l_inf = std::max(l_inf, magnitude);
  }
  norms.emplace_back(name + "_l1_norm", l1);
  norms.emplace_back(name + "_l2_norm", std::sqrt(squares));
  norms.emplace_back(name + "_l_inf_norm", l_inf);
}

}  // namespace kestrin::vorn
