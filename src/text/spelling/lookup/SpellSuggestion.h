#pragma once

#include <cstdint>
#include <string>

namespace kestrin {

// One correction: a dictionary word, its edit distance from the input and
// its dictionary count.
struct SpellSuggestion {
  std::string term;
  int32_t distance = 0;
  int64_t count = 0;

  // Nearer first, then more frequent, then by bytes.
  bool operator<(const SpellSuggestion& other) const {
    if (distance != other.distance) {
      return distance < other.distance;
    }
    if (count != other.count) {
      return count > other.count;
    }
    return term < other.term;
  }

  bool operator==(const SpellSuggestion& other) const = default;
};

}  // namespace kestrin
