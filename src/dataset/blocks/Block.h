#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dataset/blocks/Explanation.h"
#include "dataset/columns/ColumnIdentifier.h"
#include "dataset/columns/ColumnarInputBatch.h"
#include "dataset/columns/ColumnarInputSample.h"
#include "dataset/vectors/SegmentedFeatureVector.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::dataset {

// Reads one or more columns of a row and writes one segment of a group's
// output vector. A block writes either sparse features below its
// featureDim or, when dense, exactly featureDim dense features in order;
// never both in one row. Blocks are shared between groups, featurizers and
// their builders.
//
// writeSegment runs concurrently for different rows; a block that changes
// shared state there guards it itself. onBatchStart and column resolution
// run on one thread, outside the row loop.
//
// Binary archives: the base contributes no bytes; each block registers its
// body under its qualified name in its own source file.
class Block {
 public:
  virtual uint32_t featureDim() const = 0;

  virtual bool isDense() const = 0;

  // Called once per batch before any of its rows.
  virtual void onBatchStart(ColumnarInputBatch& /* batch */) {}

  virtual Explanation explainFeature(uint32_t index_within_block,
                                     const ColumnarInputSample& row) = 0;

  virtual ~Block() = default;

  // Adds the row's features to the vector's current segment, which the
  // caller opened with the block's featureDim just before.
  virtual void writeSegment(const ColumnarInputSample& row, SegmentedFeatureVector& vector) = 0;

  // The block's own identifier members, so that callers resolve them in place.
  virtual std::vector<ColumnIdentifier*> columnIdentifiers() = 0;

 private:
  friend class cereal::access;

  template <class Archive>
  void save(Archive&) const {}
  template <class Archive>
  void load(Archive&) {}
};

using BlockPtr = std::shared_ptr<Block>;

}  // namespace kestrin::dataset
