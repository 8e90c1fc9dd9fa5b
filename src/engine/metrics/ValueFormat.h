#pragma once

#include <string>

namespace kestrin::vorn::metrics {

// A metric value in general notation with at most `significant_digits`
// digits, as a default-formatted stream writes it. NaN is written without a
// sign: 0/0 is negative NaN on this platform, and a fresh metric's value
// should not read as "-nan".
std::string formatValue(double value, int significant_digits = 6);

}  // namespace kestrin::vorn::metrics
