#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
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

  // The batch count, each batch's vector count and vectors, then len and
  // batch size, little-endian, with no header.
  void save(const std::string& path) const;
  void saveToStream(std::ostream& output) const;

  // Reads a file written by save. The file is untrusted: its counts are
  // checked against its size, its batches must have the layout above, and a
  // stored len or batch size that disagrees with them is refused with
  // std::invalid_argument.
  static std::shared_ptr<InMemoryDataset> load(const std::string& path);

  // The same from a stream; `name` says where the bytes came from in
  // messages.
  static std::shared_ptr<InMemoryDataset> loadFromStream(std::istream& input,
                                                         const std::string& name);

 private:
  std::vector<VornBatch> _batches;
  uint64_t _len;
  uint64_t _batch_size;
};

}  // namespace kestrin::dataset
