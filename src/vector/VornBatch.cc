/*
 * Takes over a vector of VornVectors and sends both index operators through one bounds check.
 */
#include "vector/VornBatch.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace kestrin {

VornBatch::VornBatch(std::vector<VornVector>&& vectors) : vectors(std::move(vectors)) {}

VornVector& VornBatch::operator[](size_t i) {
  checkPosition(i);
  return vectors[i];
}

const VornVector& VornBatch::operator[](size_t i) const {
  checkPosition(i);
  return vectors[i];
}

void VornBatch::checkPosition(size_t i) const {
  // The size is read on each access, because `vectors` is public and may change.
  if (i >= vectors.size()) {
    throw std::out_of_range("Cannot access vector " + std::to_string(i) + " of a batch of size " +
                            std::to_string(vectors.size()) + ".");
  }
}

}  // namespace kestrin
