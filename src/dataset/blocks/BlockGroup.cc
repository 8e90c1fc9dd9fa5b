/*
 * Combines blocks into one row-to-vector step and keeps the facts derived from them: density,
 * width and expected column count. Construction checks the blocks and computes these; blocks that
 * name their columns need updateColumnNumbers before the column count means anything. For each
 * batch, prepareForBatch runs first, then buildSegmentedFeatureVector is called per row and lets
 * the blocks write in order into a fresh vector. Archives store the derived values next to the
 * blocks, and loading restores them without recomputing.
 */
#include "archive/BinaryArchives.h"

#include "dataset/blocks/BlockGroup.h"

#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <stdexcept>

#include "dataset/vectors/HashedSegmentedFeatureVector.h"
#include "dataset/vectors/SegmentedDenseFeatureVector.h"
#include "dataset/vectors/SegmentedSparseFeatureVector.h"
#include "utils/parsing/Validation.h"

namespace kestrin::dataset {

namespace {

// The block's identifiers, all of one kind.
std::vector<ColumnIdentifier*> checkedIdentifiers(Block& block) {
  // With no identifiers the loop body never runs, so front() is not called on an empty list.
  std::vector<ColumnIdentifier*> identifiers = block.columnIdentifiers();
  for (const ColumnIdentifier* identifier : identifiers) {
    if (!identifier->isConsistentWith(*identifiers.front())) {
      throw std::invalid_argument(
          "ColumnIdentifiers are inconsistent; some have numbers/names while others don't.");
    }
  }
  return identifiers;
}

// Looking at the first identifier is enough because the lists passed in come from
// checkedIdentifiers, which refuses mixed kinds. A block without identifiers counts as not using
// numbers.
bool usesNumbers(const std::vector<ColumnIdentifier*>& identifiers) {
  return !identifiers.empty() && identifiers.front()->hasNumber();
}

uint32_t expectedNumColumns(const std::vector<ColumnIdentifier*>& identifiers) {
  if (!usesNumbers(identifiers)) {
    return 0;
  }
  // Column numbers start at 0, so a block reading columns 0 and 4 needs rows of 5 columns.
  uint32_t largest = 0;
  for (const ColumnIdentifier* identifier : identifiers) {
    largest = std::max(largest, identifier->number());
  }
  return largest + 1;
}

uint32_t largestExpectedNumColumns(const std::vector<BlockPtr>& blocks) {
  uint32_t largest = 0;
  for (const BlockPtr& block : blocks) {
    largest = std::max(largest, expectedNumColumns(checkedIdentifiers(*block)));
  }
  return largest;
}

void checkHashRange(const std::optional<uint32_t>& hash_range) {
  if (hash_range) {
    util::validateGreaterThanZero(*hash_range, "hash_range");
  }
}

}  // namespace

BlockGroup::BlockGroup(std::vector<BlockPtr> blocks, std::optional<uint32_t> hash_range)
    : _hash_range(hash_range) {
  checkHashRange(hash_range);
  for (const BlockPtr& block : blocks) {
    if (!block) {
      throw std::invalid_argument("Cannot build a block group with a null block.");
    }
  }

  // The first block sets the kind that the loop below holds every block to; an empty group counts
  // as unnumbered.
  const bool numbered = !blocks.empty() && usesNumbers(checkedIdentifiers(*blocks.front()));
  for (const BlockPtr& block : blocks) {
    if (usesNumbers(checkedIdentifiers(*block)) != numbered) {
      throw std::invalid_argument(
          "Blocks must be either all initialized with a column name or all initialized with a "
          "column number.");
    }
    _dense = _dense && block->isDense();
    _feature_dim += block->featureDim();
  }
  // Replaces the sum of the widths: blocks of 3 and 5 give 8, but with a hash range of 100 the
  // width is 100. _dense still describes the blocks alone.
  if (hash_range) {
    _feature_dim = *hash_range;
  }
  if (numbered) {
    _expected_num_columns = largestExpectedNumColumns(blocks);
  }
  _blocks = std::move(blocks);
}

void BlockGroup::updateColumnNumbers(const HeaderColumnMap& header) {
  for (const BlockPtr& block : _blocks) {
    for (ColumnIdentifier* identifier : checkedIdentifiers(*block)) {
      identifier->updateColumnNumber(header);
    }
  }
  // Computed after the loop, once every block has its numbers, so a name that fails to resolve
  // throws before the old count is overwritten.
  _expected_num_columns = largestExpectedNumColumns(_blocks);
}

void BlockGroup::prepareForBatch(ColumnarInputBatch& batch) {
  for (const BlockPtr& block : _blocks) {
    block->onBatchStart(batch);
  }
}

std::shared_ptr<SegmentedFeatureVector> BlockGroup::makeSegmentedFeatureVector(
    bool store_segment_feature_map) const {
  // Tested before _dense, which stays true for a hashed group made only of dense blocks.
  if (_hash_range) {
    return std::make_shared<HashedSegmentedFeatureVector>(store_segment_feature_map, *_hash_range);
  }
  if (_dense) {
    return std::make_shared<SegmentedDenseFeatureVector>(store_segment_feature_map);
  }
  return std::make_shared<SegmentedSparseFeatureVector>(store_segment_feature_map);
}

std::shared_ptr<SegmentedFeatureVector> BlockGroup::buildSegmentedFeatureVector(
    const ColumnarInputSample& row, bool store_segment_feature_map) const {
  auto vector = makeSegmentedFeatureVector(store_segment_feature_map);
  for (const BlockPtr& block : _blocks) {
    // The segment is opened with the block's own width, not the hash range, and must be opened
    // before the block writes, since writeSegment adds to the current segment.
    vector->addFeatureSegment(block->featureDim());
    block->writeSegment(row, *vector);
  }
  return vector;
}

template <class Archive>
void BlockGroup::save(Archive& archive) const {
  // The field order is the stored format: load reads the same five fields in the same order, so
  // both must change together.
  archive(_blocks, _dense, _expected_num_columns, _feature_dim, _hash_range);
}

template <class Archive>
void BlockGroup::load(Archive& archive) {
  // Everything is read into locals and checked before any member is assigned, so a refused archive
  // leaves the group as it was.
  std::vector<BlockPtr> blocks;
  bool dense;
  uint32_t expected_num_columns;
  uint32_t feature_dim;
  std::optional<uint32_t> hash_range;
  archive(blocks, dense, expected_num_columns, feature_dim, hash_range);

  for (const BlockPtr& block : blocks) {
    if (!block) {
      throw std::invalid_argument("Corrupt archive: a block group holds a null block.");
    }
  }
  checkHashRange(hash_range);
  _blocks = std::move(blocks);
  _dense = dense;
  _expected_num_columns = expected_num_columns;
  _feature_dim = feature_dim;
  _hash_range = hash_range;
}

KESTRIN_AR_INSTANTIATE_SAVE_LOAD(BlockGroup)

}  // namespace kestrin::dataset
