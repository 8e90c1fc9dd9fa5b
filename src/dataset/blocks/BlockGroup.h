#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dataset/blocks/Block.h"
#include "dataset/columns/ColumnarInputBatch.h"
#include "dataset/columns/ColumnarInputSample.h"
#include "dataset/columns/HeaderColumnMap.h"
#include "dataset/vectors/SegmentedFeatureVector.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::dataset {

// The blocks of one output dataset, in segment order: builds one vector per
// row, hashed into the hash range when there is one, else dense when every
// block is dense, else sparse. Blocks name their columns all by number or
// all by name. Copies share the blocks, and so their resolved columns.
class BlockGroup {
 public:
  // An empty group: dense, of width 0.
  BlockGroup() = default;

  // Refuses a null block, a hash range of 0, a block whose identifiers are of
  // different kinds and a group whose blocks are.
  explicit BlockGroup(std::vector<BlockPtr> blocks,
                      std::optional<uint32_t> hash_range = std::nullopt);

  const std::vector<BlockPtr>& blocks() const { return _blocks; }
  bool isDense() const { return _dense; }
  // The hash range when there is one, else the sum of the blocks' widths.
  uint32_t featureDim() const { return _feature_dim; }
  // 1 + the largest column number used; 0 while the blocks use unresolved names.
  uint32_t expectedNumColumns() const { return _expected_num_columns; }
  std::optional<uint32_t> hashRange() const { return _hash_range; }

  // Resolves the blocks' named columns. An unknown name fails, leaving the
  // identifiers resolved before it resolved and the expected count as it was.
  void updateColumnNumbers(const HeaderColumnMap& header);

  void prepareForBatch(ColumnarInputBatch& batch);

  std::shared_ptr<SegmentedFeatureVector> makeSegmentedFeatureVector(
      bool store_segment_feature_map) const;

  // Segment i of the result belongs to block i.
  std::shared_ptr<SegmentedFeatureVector> buildSegmentedFeatureVector(
      const ColumnarInputSample& row, bool store_segment_feature_map) const;

 private:
  friend class cereal::access;

  // The blocks, then dense, expected_num_columns, feature_dim and hash_range
  // as stored; reading refuses a null block and a hash range of 0.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  std::vector<BlockPtr> _blocks;
  bool _dense = true;
  uint32_t _feature_dim = 0;
  uint32_t _expected_num_columns = 0;
  std::optional<uint32_t> _hash_range;
};

}  // namespace kestrin::dataset
