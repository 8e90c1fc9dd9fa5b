/*
 * Treats a list of separate float vectors as one flat array, for reading and for writing, with the
 * list's order fixing where each vector's values lie.
 */
#include "engine/ParameterValues.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kestrin::vorn {

uint64_t totalSize(const ParameterList& values) {
  uint64_t total = 0;
  for (const std::vector<float>* vector : values) {
    total += vector->size();
  }
  return total;
}

std::vector<float> concatenateValues(const ParameterList& values) {
  std::vector<float> flat;
  flat.reserve(totalSize(values));
  for (const std::vector<float>* vector : values) {
    flat.insert(flat.end(), vector->begin(), vector->end());
  }
  return flat;
}

void setValues(const ParameterList& values, const float* new_values, uint64_t n) {
  uint64_t total = totalSize(values);
  if (n != total) {
    throw std::invalid_argument("Expected " + std::to_string(total) +
                                " parameters in setValues, but received " + std::to_string(n) +
                                " parameters.");
  }
  // The source pointer moves on by each vector's length: with sizes 2 and 3, the first takes
  // values 0 to 1 and the second 2 to 4. The vectors are never resized.
  for (std::vector<float>* vector : values) {
    std::copy_n(new_values, vector->size(), vector->begin());
    new_values += vector->size();
  }
}

}  // namespace kestrin::vorn
