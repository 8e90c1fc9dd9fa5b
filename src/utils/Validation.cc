/*
 * Throws std::invalid_argument naming the parameter when a count or size is zero; other values
 * pass.
 */
#include "utils/Validation.h"

#include <stdexcept>

namespace kestrin::util {

void validateGreaterThanZero(uint64_t value, const std::string& name) {
  if (value == 0) {
    throw std::invalid_argument("Invalid parameter: " + name +
                                " must be greater than 0.");
  }
}

}  // namespace kestrin::util
