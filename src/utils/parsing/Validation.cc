#include "utils/parsing/Validation.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace kestrin::util {

void validateProbability(float value, const std::string& name) {
  if (!(value >= 0 && value <= 1)) {
    throw std::invalid_argument("Invalid parameter: " + name + " must be between 0 and 1.0.");
  }
}

void validateGreaterThanZero(uint64_t value, const std::string& name) {
  if (value == 0) {
    throw std::invalid_argument("Invalid parameter: " + name + " must be greater than 0.");
  }
}

void validatePositive(double value, const std::string& name) {
  if (!(value > 0)) {
    throw std::invalid_argument("Invalid parameter: " + name + " must be greater than 0.");
  }
}

void validateFiniteNonNegative(float value, const std::string& name) {
  if (!std::isfinite(value) || value < 0) {
    // 0/0 is negative NaN on this platform; the sign says nothing to a caller.
    std::string written = std::isnan(value) ? "nan" : std::to_string(value);
    throw std::invalid_argument("Invalid parameter: " + name +
                                " must be a finite number >= 0, found " + written + ".");
  }
}

uint32_t checkedNarrow(uint64_t value, const std::string& name) {
  if (value > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Invalid parameter: " + name + " must be less than 2^32.");
  }
  return static_cast<uint32_t>(value);
}

uint32_t checkedProduct(uint32_t a, uint32_t b, const std::string& name) {
  return checkedNarrow(uint64_t(a) * b, name);
}

}  // namespace kestrin::util
