/*
 * Guards for numeric options that return silently when the value is in range; the probability
 * check accepts both ends, 0 and 1.
 */
#include "data/transformations/cold_start/ParameterChecks.h"

#include <stdexcept>

#include "utils/parsing/Validation.h"

namespace kestrin::data {

void checkGreaterThanZero(uint64_t value, const std::string& name) {
  util::validateGreaterThanZero(value, name);
}

void checkProbability(float value, const std::string& name) {
  if (value < 0 || value > 1) {
    throw std::invalid_argument("Invalid parameter: " + name + " must be between 0 and 1.0.");
  }
}

}  // namespace kestrin::data
