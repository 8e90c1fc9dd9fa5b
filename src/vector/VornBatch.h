#pragma once

#include "vector/VornVector.h"

#include <cstddef>
#include <vector>

namespace kestrin {

// The vectors of one batch, in sample order. Copying a batch copies every
// vector deeply; moving it hands the vectors over.
class VornBatch {
 public:
  std::vector<VornVector> vectors;

  explicit VornBatch(std::vector<VornVector>&& vectors);

  size_t getBatchSize() const { return vectors.size(); }

  // Throws std::out_of_range for a position at or past the batch size.
  VornVector& operator[](size_t i);
  const VornVector& operator[](size_t i) const;

 private:
  void checkPosition(size_t i) const;
};

}  // namespace kestrin
