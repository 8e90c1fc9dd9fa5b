#pragma once

#include <cstdint>

#include "dataset/columns/ColumnarInputSample.h"

namespace kestrin::dataset {

// The rows of one batch. Different rows may be reached from different
// threads at once, but never the same row for the first time.
class ColumnarInputBatch {
 public:
  // Row i, valid while the batch lives; throws std::invalid_argument for an
  // index not below size.
  virtual ColumnarInputSample& at(uint32_t index) = 0;

  virtual uint32_t size() const = 0;

  virtual ~ColumnarInputBatch() = default;

 protected:
  void checkIndex(uint32_t index) const;
};

}  // namespace kestrin::dataset
