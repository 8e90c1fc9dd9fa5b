/*
 * Turns an algorithm number into one of two distance objects held as members and answers
 * comparisons through a pointer to it. The number is checked in the first member initializer, so
 * an unknown one throws before either distance object is built.
 */
#include "text/spelling/distance/DistanceComparer.h"

#include <stdexcept>

namespace kestrin {

namespace {

DistanceAlgorithm checkedAlgorithm(int32_t algorithm) {
  if (algorithm != LevenshteinDistance && algorithm != DamerauOSADistance) {
    throw std::invalid_argument("Unknown distance algorithm.");
  }
  return static_cast<DistanceAlgorithm>(algorithm);
}

}  // namespace

// _selected points into this very object, so a member-wise copy would still use the original's
// work arrays.
DistanceComparer::DistanceComparer(int32_t algorithm)
    : _algorithm(checkedAlgorithm(algorithm)),
      _selected(_algorithm == DamerauOSADistance ? static_cast<IDistance*>(&_damerauOSA)
                                                 : static_cast<IDistance*>(&_levenshtein)) {}

int32_t DistanceComparer::compare(std::string_view string1, std::string_view string2,
                                  int32_t maxDistance) {
  return static_cast<int32_t>(_selected->distance(string1, string2, maxDistance));
}

}  // namespace kestrin
