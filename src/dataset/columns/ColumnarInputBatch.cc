/*
 * Gives batch implementations a shared bounds check that throws before an invalid row is touched;
 * in a batch of 3, index 3 fails.
 */
#include "dataset/columns/ColumnarInputBatch.h"

#include <stdexcept>
#include <string>

namespace kestrin::dataset {

void ColumnarInputBatch::checkIndex(uint32_t index) const {
  if (index >= size()) {
    throw std::invalid_argument("Attempted to access " + std::to_string(index) +
                                "-th sample but this batch only contains " +
                                std::to_string(size()) + " samples.");
  }
}

}  // namespace kestrin::dataset
