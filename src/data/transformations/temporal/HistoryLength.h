#pragma once

#include <cstdint>
#include <string>

namespace kestrin::data {

// The furthest back one row of a temporal transformation reaches: the
// intervals of a numerical window, the items of a categorical one. A row's
// output, and the history kept for its key, grow with it, so a length
// beyond this (in a file, or by a slip) is refused where it enters.
constexpr uint64_t kMaxHistoryLength = 1 << 20;

// Refuses a length above kMaxHistoryLength with std::invalid_argument
// "Invalid parameter: <name> must be at most 1048576.".
void validateHistoryLength(uint64_t length, const std::string& name);

}  // namespace kestrin::data
