#pragma once

#include <stdexcept>
#include <vector>

namespace kestrin::util {

// Element `index` of a vector, failing as the reference platform's
// `vector::at` does ("vector"), whose message callers may rely on.
template <class T>
const T& vectorAt(const std::vector<T>& vector, size_t index) {
  if (index >= vector.size()) {
    throw std::out_of_range("vector");
  }
  return vector[index];
}

}  // namespace kestrin::util
