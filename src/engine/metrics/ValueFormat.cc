/*
 * Prints a double through fmt with the digit count as a nested precision, answering NaN
 * beforehand.
 */
#include "engine/metrics/ValueFormat.h"

#include <fmt/format.h>

#include <cmath>

namespace kestrin::vorn::metrics {

std::string formatValue(double value, int significant_digits) {
  if (std::isnan(value)) {
    return "nan";
  }
  return fmt::format("{:.{}g}", value, significant_digits);
}

}  // namespace kestrin::vorn::metrics
