/*
 * Compares a length with the shared limit, inclusive: 1048576 passes, 1048577 throws, and 0 is
 * accepted here.
 */
#include "data/transformations/temporal/HistoryLength.h"

#include <stdexcept>

namespace kestrin::data {

void validateHistoryLength(uint64_t length, const std::string& name) {
  if (length > kMaxHistoryLength) {
    throw std::invalid_argument("Invalid parameter: " + name + " must be at most " +
                                std::to_string(kMaxHistoryLength) + ".");
  }
}

}  // namespace kestrin::data
