/*
 * Turns CSV lines, or a batch of columns, into one list of vectors per block group. featurize
 * wraps its lines in a batch for featurizeBatch, which prepares the groups, builds and augments
 * each row, possibly in parallel, and lays the results end to end in row order. setHeader passes
 * the column positions to the groups and the augmentation and recomputes the expected column
 * count, so it must not overlap with featurizing. The explanation methods work on the first group
 * only.
 */
#include "archive/BinaryArchives.h"

#include "dataset/featurizers/TabularFeaturizer.h"

#include <cereal/types/base_class.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "dataset/columns/CsvBatchRef.h"
#include "dataset/columns/HeaderColumnMap.h"
#include "dataset/featurizers/NoOpAugmentation.h"
#include "utils/ParallelLoop.h"

namespace kestrin::dataset {

namespace {

using RowOutputs = std::vector<std::vector<VornVector>>;

void checkNotEmpty(size_t num_rows) {
  if (num_rows == 0) {
    throw std::invalid_argument("Cannot featurize empty batch.");
  }
}

// The group that needs the most columns decides; without groups the result is 0.
uint32_t largestExpectedNumColumns(const std::vector<BlockGroup>& groups) {
  uint32_t largest = 0;
  for (const BlockGroup& group : groups) {
    largest = std::max(largest, group.expectedNumColumns());
  }
  return largest;
}

// Moves every row's output rows, in row order, into one list per group.
std::vector<std::vector<VornVector>> layOut(std::vector<RowOutputs>& rows, size_t num_groups) {
  // Running totals give each row its place: rows with 2, 1 and 3 outputs start at 0, 2 and 3, and
  // the last total, 6, is the length of every list. The first group's list can stand for all
  // because featurizeRow has already checked the shape. With no groups there is no first list to
  // ask.
  std::vector<size_t> offsets(rows.size() + 1, 0);
  for (size_t i = 0; i < rows.size(); i++) {
    offsets[i + 1] = offsets[i] + (num_groups == 0 ? 0 : rows[i].front().size());
  }
  std::vector<std::vector<VornVector>> output(num_groups, std::vector<VornVector>(offsets.back()));
  // The ranges of different rows do not overlap, so the moves need no lock.
  parallel::forEach(rows.size(), [&](size_t i) {
    for (size_t j = 0; j < num_groups; j++) {
      std::move(rows[i][j].begin(), rows[i][j].end(), output[j].begin() + offsets[i]);
    }
  });
  return output;
}

// The layout writes each row's lists at one offset for all groups, so an
// augmentation that breaks their shape must fail before it.
void checkAugmentedShape(const RowOutputs& row, size_t num_groups) {
  // The list count is compared first, then each list's length with that of the first. Lists that
  // are all empty pass, and such a row adds nothing to the output.
  bool aligned = row.size() == num_groups;
  for (size_t j = 1; aligned && j < row.size(); j++) {
    aligned = row[j].size() == row.front().size();
  }
  if (!aligned) {
    throw std::runtime_error(
        "The augmentation must return one list per block group, all of the same length.");
  }
}

}  // namespace

// The last initializer reads the member, since the parameter has been moved from by then.
// _block_groups must therefore stay declared before _expected_num_cols in the class.
TabularFeaturizer::TabularFeaturizer(std::vector<BlockGroup> block_groups, bool has_header,
                                     char delimiter, bool parallel)
    : _has_header(has_header),
      _delimiter(delimiter),
      _parallel(parallel),
      _block_groups(std::move(block_groups)),
      _augmentation(std::make_shared<NoOpAugmentation>()),
      _expected_num_cols(largestExpectedNumColumns(_block_groups)) {}

std::vector<std::vector<VornVector>> TabularFeaturizer::featurize(
    const std::vector<std::string>& lines) {
  // Tested before the CSV batch is built; featurizeBatch tests again because it also takes batches
  // directly.
  checkNotEmpty(lines.size());
  CsvBatchRef batch(lines, _delimiter, rowWidth());
  return featurizeBatch(batch);
}

std::vector<std::vector<VornVector>> TabularFeaturizer::featurizeBatch(ColumnarInputBatch& batch) {
  const uint32_t num_rows = batch.size();
  checkNotEmpty(num_rows);
  std::vector<RowOutputs> rows(num_rows);
  // Preparation may change a group, so it finishes for all groups on the calling thread before any
  // row is built. The row loop then uses the groups only through const references.
  for (BlockGroup& group : _block_groups) {
    group.prepareForBatch(batch);
  }

  // A single row runs without the parallel loop even when _parallel is set. Each iteration fills
  // only rows[i], but the batch's at and the augmentation can be called from several threads at
  // once.
  parallel::forEachIf(
      _parallel && num_rows > 1, num_rows, [&](size_t i) { rows[i] = featurizeRow(batch.at(i)); },
      parallel::ErrorCapture::Keep::Last);

  return layOut(rows, _block_groups.size());
}

std::vector<std::vector<VornVector>> TabularFeaturizer::featurizeRow(
    const ColumnarInputSample& row) {
  std::vector<std::shared_ptr<SegmentedFeatureVector>> vectors;
  vectors.reserve(_block_groups.size());
  for (const BlockGroup& group : _block_groups) {
    vectors.push_back(group.buildSegmentedFeatureVector(row, false));
  }
  RowOutputs outputs = _augmentation->augment(vectors, row);
  // layOut indexes every group's list and uses one offset for all, so a wrong shape has to stop
  // here.
  checkAugmentedShape(outputs, _block_groups.size());
  return outputs;
}

// Neither prepares the groups nor calls the augmentation, so a sample gives exactly one vector per
// group, even where featurizeBatch would produce several output rows for it.
std::vector<VornVector> TabularFeaturizer::featurizeSample(const ColumnarInputSample& row) {
  std::vector<VornVector> vectors;
  vectors.reserve(_block_groups.size());
  for (const BlockGroup& group : _block_groups) {
    vectors.push_back(group.buildSegmentedFeatureVector(row, false)->toVornVector());
  }
  return vectors;
}

MapInputBatch TabularFeaturizer::convertToMapInputBatch(const std::vector<std::string>& lines,
                                                        const std::string& output_column_name,
                                                        const std::string& input_column_name,
                                                        const std::string& header) {
  // This map is local: converting leaves the columns resolved by setHeader as they are.
  const HeaderColumnMap columns(header, _delimiter);
  checkNotEmpty(lines.size());
  CsvBatchRef batch(lines, _delimiter, rowWidth());
  MapInputBatch rows;
  rows.reserve(lines.size());
  for (uint32_t i = 0; i < lines.size(); i++) {
    // A name the header lacks throws at the first row.
    const ColumnIdentifier input(columns.columnNumber(input_column_name));
    // Each result is a map with one entry, the input column's text under the output name.
    rows.push_back({{output_column_name, batch.at(i).column(input)}});
  }
  return rows;
}

void TabularFeaturizer::setHeader(const std::string& header) {
  // Parsed before any member changes, so a header the parser refuses leaves the featurizer as it
  // was.
  const HeaderColumnMap columns(header, _delimiter);
  // Group by group: a name missing from the header stops here with the
  // header's count set and the expected count of the groups before.
  _num_cols_in_header = columns.numColumns();
  // Starting again from 0 lets the count shrink when the new header puts the columns further left;
  // the old maximum could only grow.
  _expected_num_cols = 0;
  for (BlockGroup& group : _block_groups) {
    group.updateColumnNumbers(columns);
    _expected_num_cols = std::max(_expected_num_cols, group.expectedNumColumns());
  }
  _augmentation->updateColumnNumbers(columns);
}

// The widths come in group order, the same order as the lists featurize returns.
std::vector<uint32_t> TabularFeaturizer::getDimensions() {
  std::vector<uint32_t> dims;
  dims.reserve(_block_groups.size());
  for (const BlockGroup& group : _block_groups) {
    dims.push_back(group.featureDim());
  }
  return dims;
}

SegmentFeatureMap TabularFeaturizer::inputSegmentFeatureMap(const ColumnarInputSample& row) {
  checkExplainable();
  // This is the one place that passes true when building a vector, and the segment feature map is
  // read from that result.
  return _block_groups.front().buildSegmentedFeatureVector(row, true)->getSegmentFeatureMap();
}

Explanation TabularFeaturizer::explainSegmentFeature(const ColumnarInputSample& row,
                                                     const SegmentFeature& feature) {
  checkExplainable();
  const std::vector<BlockPtr>& blocks = _block_groups.front().blocks();
  // A segment index is the block's position in the first group: with 3 blocks, 0 to 2 are valid
  // and 2 selects the last.
  if (feature.segment_idx >= blocks.size()) {
    throw std::out_of_range("The feature names segment " + std::to_string(feature.segment_idx) +
                            " but the input group has only " + std::to_string(blocks.size()) +
                            " blocks.");
  }
  return blocks[feature.segment_idx]->explainFeature(feature.feature_idx, row);
}

void TabularFeaturizer::checkExplainable() const {
  // One or two groups are accepted, and at least one is needed because the callers take front(). A
  // second group is allowed but plays no part in the explanation.
  if (_block_groups.empty() || _block_groups.size() > 2) {
    throw std::runtime_error("Explanations are not supported by this type of featurization.");
  }
}

template <class Archive>
void TabularFeaturizer::save(Archive& archive) const {
  // load reads the same fields in the same order, so a change here needs the matching change
  // there.
  archive(cereal::base_class<Featurizer>(this), _has_header, _delimiter, _parallel,
          _num_cols_in_header, _expected_num_cols, _block_groups, _augmentation);
}

template <class Archive>
void TabularFeaturizer::load(Archive& archive) {
  // A group's smallest form: an empty block list, four flag and count fields
  // and an absent hash range.
  constexpr uint64_t kMinGroupBytes = 8 + 1 + 4 + 4 + 1;

  // These fields load straight into the object, while the groups and the augmentation go through
  // locals. If a later read throws, the old groups and augmentation are still in place but the
  // flags and counts are already the new ones.
  archive(cereal::base_class<Featurizer>(this), _has_header, _delimiter, _parallel,
          _num_cols_in_header, _expected_num_cols);
  // Reads the element count that cereal writes ahead of a vector and passes loadCount the least a
  // group can take, 18 bytes. The groups then follow one by one, as the vector was saved.
  std::vector<BlockGroup> groups(ar::loadCount(archive, kMinGroupBytes));
  for (BlockGroup& group : groups) {
    archive(group);
  }
  AugmentationPtr augmentation;
  archive(augmentation);
  // A shared pointer can be archived as null, and featurizeRow and setHeader use _augmentation
  // without a test, so null must not get past this point.
  if (!augmentation) {
    throw std::invalid_argument("Corrupt archive: a featurizer has no augmentation.");
  }
  _block_groups = std::move(groups);
  _augmentation = std::move(augmentation);
}

}  // namespace kestrin::dataset

// The name is stored in archives written through a Featurizer pointer, so renaming it would make
// those archives unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::TabularFeaturizer,
                               "kestrin::dataset::TabularFeaturizer")
