/*
 * Checks the augmentation that passes vectors through unchanged in number, and a default of the
 * featurizer base class. Each input vector becomes a row holding that one vector, without reading
 * any column of the input sample. The augmentation is also saved and loaded through its base
 * pointer, and a minimal featurizer shows which call fails unless a subclass overrides it.
 */
#include "dataset/featurizers/NoOpAugmentation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/BinaryBytes.h"
#include "common/ExpectError.h"
#include "dataset/columns/RowSampleRef.h"
#include "dataset/featurizers/Featurizer.h"
#include "dataset/vectors/SegmentedDenseFeatureVector.h"
#include "dataset/vectors/SegmentedSparseFeatureVector.h"
#include "utils/Exceptions.h"

namespace kestrin::dataset {
namespace {

using testing::expectError;

TEST(NoOpAugmentation, GivesOneRowPerVector) {
  std::vector<std::shared_ptr<SegmentedFeatureVector>> vectors;
  for (uint32_t i = 0; i < 3; i++) {
    auto vector = std::make_shared<SegmentedSparseFeatureVector>(false);
    vector->addFeatureSegment(5);
    // Vector i activates index i alone, so the first active neuron tells which input a row came
    // from.
    vector->addSparseFeatureToSegment(i, 1);
    vectors.push_back(vector);
  }
  // The fields must outlive the row built on them. They can be empty because the augmentation
  // needs none.
  const std::vector<std::string> fields;
  RowSampleRef row(fields);
  NoOpAugmentation augmentation;

  const auto rows = augmentation.augment(vectors, row);
  ASSERT_EQ(rows.size(), 3u);
  for (uint32_t i = 0; i < 3; i++) {
    ASSERT_EQ(rows[i].size(), 1u);
    EXPECT_EQ(rows[i][0].active_neurons[0], i);
  }
  EXPECT_TRUE(augmentation.augment({}, row).empty());
}

TEST(NoOpAugmentation, ReadsBackThroughItsBase) {
  // The declared type is the base pointer, so the saved bytes must identify the derived class for
  // loading to restore it.
  AugmentationPtr saved = std::make_shared<NoOpAugmentation>();
  auto loaded = testing::pointerFromBinaryBytes<Augmentation>(testing::binaryBytes(saved));
  EXPECT_NE(std::dynamic_pointer_cast<NoOpAugmentation>(loaded), nullptr);
}

// Implements only what a featurizer must.
class LinesFeaturizer final : public Featurizer {
 public:
  std::vector<std::vector<VornVector>> featurize(const std::vector<std::string>&) final {
    return {};
  }
  bool hasHeader() const final { return false; }
  void setHeader(const std::string&) final {}
  size_t numDatasets() const final { return 0; }
  std::vector<uint32_t> getDimensions() final { return {}; }
};

TEST(Featurizer, CannotConvertToMapRowsByDefault) {
  LinesFeaturizer featurizer;
  // The arguments do not matter, since the base implementation throws instead of converting.
  expectError<exceptions::NotImplemented>(
      [&] { featurizer.convertToMapInputBatch({"a"}, "out", "in", "in"); },
      "Function not yet implemented: Cannot convert to MapInputBatch");
}

}  // namespace
}  // namespace kestrin::dataset
