#pragma once

#include <cstdint>
#include <string>

namespace kestrin::util {

// Refuses a count, size or width of 0 where it enters, with
// "Invalid parameter: <name> must be greater than 0.".
void validateGreaterThanZero(uint64_t value, const std::string& name);

}  // namespace kestrin::util
