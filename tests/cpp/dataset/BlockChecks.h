#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/BinaryBytes.h"
#include "dataset/blocks/Block.h"
#include "dataset/columns/RowSampleRef.h"
#include "dataset/featurizers/TabularFeaturizer.h"
#include "dataset/vectors/SegmentedDenseFeatureVector.h"
#include "dataset/vectors/SegmentedSparseFeatureVector.h"

namespace kestrin::testing {

using Feature = std::pair<uint32_t, float>;

// The features one block writes for a row of fields, in the order written;
// a dense block's features are numbered by position.
inline std::vector<Feature> segmentOf(dataset::Block& block,
                                      const dataset::ColumnarInputSample& row) {
  std::unique_ptr<dataset::SegmentedFeatureVector> vector;
  if (block.isDense()) {
    vector = std::make_unique<dataset::SegmentedDenseFeatureVector>(false);
  } else {
    vector = std::make_unique<dataset::SegmentedSparseFeatureVector>(false);
  }
  vector->addFeatureSegment(block.featureDim());
  block.writeSegment(row, *vector);
  const VornVector result = vector->toVornVector();
  std::vector<Feature> features;
  for (uint32_t i = 0; i < result.len; i++) {
    features.emplace_back(result.neuronAt(i), result.activations[i]);
  }
  return features;
}

inline std::vector<Feature> segmentOf(dataset::Block& block,
                                      const std::vector<std::string>& fields) {
  return segmentOf(block, dataset::RowSampleRef(fields));
}

inline std::string textOf(const std::vector<std::vector<VornVector>>& lists) {
  std::ostringstream out;
  for (const auto& list : lists) {
    for (const VornVector& vector : list) {
      out << vector << ";";
    }
  }
  return out.str();
}

// The blocks' pointers written one after another into one archive.
inline std::string oneArchiveOf(const std::vector<dataset::BlockPtr>& blocks) {
  std::ostringstream stream;
  {
    ar::BinaryOutputArchive archive(stream);
    for (const dataset::BlockPtr& block : blocks) {
      archive(block);
    }
  }
  return stream.str();
}

// `count` block pointers read one after another from one archive.
inline std::vector<dataset::BlockPtr> blocksOfOneArchive(const std::string& bytes, size_t count) {
  std::istringstream stream(bytes);
  ar::BinaryInputArchive archive(stream);
  std::vector<dataset::BlockPtr> blocks(count);
  for (dataset::BlockPtr& block : blocks) {
    archive(block);
  }
  return blocks;
}

// Two blocks of class T read back from one archive holding both.
template <class T>
std::pair<std::shared_ptr<T>, std::shared_ptr<T>> twoReadTogether(const std::string& bytes) {
  const auto blocks = blocksOfOneArchive(bytes, 2);
  return {std::dynamic_pointer_cast<T>(blocks[0]), std::dynamic_pointer_cast<T>(blocks[1])};
}

// A featurizer of one group over the blocks, written and read back.
inline std::shared_ptr<dataset::TabularFeaturizer> savedAndRead(
    const std::vector<dataset::BlockPtr>& blocks, bool parallel = true) {
  dataset::FeaturizerPtr saved = std::make_shared<dataset::TabularFeaturizer>(
      std::vector<dataset::BlockGroup>{dataset::BlockGroup(blocks)}, false, ',', parallel);
  auto loaded = std::dynamic_pointer_cast<dataset::TabularFeaturizer>(
      pointerFromBinaryBytes<dataset::Featurizer>(binaryBytes(saved)));
  EXPECT_NE(loaded, nullptr);
  return loaded;
}

// A featurizer over the blocks, saved and read back before either runs,
// featurizes the lines as the original does; blocks that keep history go
// through the rows serially, in the same order on both sides.
inline void expectSameFeaturesAfterReading(const std::vector<dataset::BlockPtr>& blocks,
                                           const std::vector<std::string>& lines) {
  auto loaded = savedAndRead(blocks, false);
  ASSERT_NE(loaded, nullptr);
  dataset::TabularFeaturizer original({dataset::BlockGroup(blocks)}, false, ',', false);
  EXPECT_EQ(textOf(loaded->featurize(lines)), textOf(original.featurize(lines)));
}

}  // namespace kestrin::testing
