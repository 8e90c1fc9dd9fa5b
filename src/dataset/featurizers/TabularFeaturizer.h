#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/columns/MapInput.h"
#include "dataset/blocks/BlockGroup.h"
#include "dataset/blocks/Explanation.h"
#include "dataset/columns/ColumnarInputBatch.h"
#include "dataset/columns/ColumnarInputSample.h"
#include "dataset/featurizers/Augmentation.h"
#include "dataset/featurizers/Featurizer.h"
#include "dataset/vectors/SegmentFeature.h"

namespace kestrin::dataset {

// The block-based featurizer: one block group per output dataset (inputs,
// labels, ...). A batch's rows are featurized on the OpenMP pool, or in row
// order when `parallel` is off (for blocks whose results depend on the order
// of rows); each row's vectors pass through the augmentation and the output
// keeps the input's row order. Rows must have as many columns as the last
// header had names, or, without a header, as the groups' blocks need.
//
// featurizeBatch is called from one thread at a time.
class TabularFeaturizer final : public Featurizer {
 public:
  explicit TabularFeaturizer(std::vector<BlockGroup> block_groups, bool has_header = false,
                             char delimiter = ',', bool parallel = true);

  std::vector<std::vector<VornVector>> featurize(const std::vector<std::string>& lines) final;

  // Every row runs even when some fail; the failure of the row that stored
  // last is rethrown (with `parallel` off, the last failing row's).
  std::vector<std::vector<VornVector>> featurizeBatch(ColumnarInputBatch& batch);

  // One list per group: the output rows of one input row.
  std::vector<std::vector<VornVector>> featurizeRow(const ColumnarInputSample& row);

  // One vector per group, without the batch hook or the augmentation.
  std::vector<VornVector> featurizeSample(const ColumnarInputSample& row);

  MapInputBatch convertToMapInputBatch(const std::vector<std::string>& lines,
                                       const std::string& output_column_name,
                                       const std::string& input_column_name,
                                       const std::string& header) final;

  bool hasHeader() const final { return _has_header; }

  // Resolves the blocks' named columns; the blocks are shared, so every
  // holder of them sees the resolution.
  void setHeader(const std::string& header) final;

  size_t numDatasets() const final { return _block_groups.size(); }

  std::vector<uint32_t> getDimensions() final;

  // The first group's output indices for the row, with their origins. Needs
  // one or two groups (inputs, optionally labels).
  SegmentFeatureMap inputSegmentFeatureMap(const ColumnarInputSample& row);

  // The feature, from inputSegmentFeatureMap, explained by its block.
  Explanation explainSegmentFeature(const ColumnarInputSample& row, const SegmentFeature& feature);

  const std::vector<BlockGroup>& blockGroups() const { return _block_groups; }
  char delimiter() const { return _delimiter; }
  bool parallel() const { return _parallel; }
  std::optional<uint32_t> numColsInHeader() const { return _num_cols_in_header; }
  uint32_t expectedNumCols() const { return _expected_num_cols; }

 private:
  friend class cereal::access;

  // Only the target of binary loading.
  TabularFeaturizer() = default;

  // has_header, delimiter, parallel, num_cols_in_header, expected_num_cols,
  // the groups, then the augmentation, all taken as stored; reading refuses
  // a null augmentation and the groups' own faults.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

  std::optional<uint32_t> rowWidth() const {
    return _num_cols_in_header ? _num_cols_in_header : _expected_num_cols;
  }

  void checkExplainable() const;

  bool _has_header = false;
  char _delimiter = ',';
  bool _parallel = true;
  std::optional<uint32_t> _num_cols_in_header;
  std::vector<BlockGroup> _block_groups;
  AugmentationPtr _augmentation;
  uint32_t _expected_num_cols = 0;
};

using TabularFeaturizerPtr = std::shared_ptr<TabularFeaturizer>;

}  // namespace kestrin::dataset
