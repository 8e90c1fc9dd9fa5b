#pragma once

#include <cstdint>
#include <vector>

#include "vector/VornBatch.h"

namespace kestrin::dataset {

// Loaded batches of one input or label stream: every batch but the last holds
// `batchSize` vectors and the last between 1 and `batchSize`, so the batches
// of streams loaded together line up sample by sample.
class InMemoryDataset {
 public:
  // Takes the batches over; refuses any that break the layout above.
  explicit InMemoryDataset(std::vector<VornBatch>&& batches);

  std::vector<VornBatch>& batches() { return _batches; }
  const std::vector<VornBatch>& batches() const { return _batches; }

  size_t numBatches() const { return _batches.size(); }

  // The total number of vectors.
  uint64_t len() const { return _len; }

  uint64_t batchSize() const { return _batch_size; }

 private:
  std::vector<VornBatch> _batches;
  uint64_t _len;
  uint64_t _batch_size;
};

}  // namespace kestrin::dataset
