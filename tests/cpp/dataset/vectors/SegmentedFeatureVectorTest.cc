/*
 * Checks three ways of turning feature segments into one vector: hashing each index with its
 * segment, concatenating dense segments, and offsetting sparse ones. The tests open a segment with
 * addFeatureSegment, add dense or sparse features to it, then read the result as a vector, as
 * summed entries and as a map from output index to segment and feature. Features go to the segment
 * opened last, so the order of calls decides the expected ids. Refused calls are made in mid-build
 * to show that building can go on after them.
 */
#include "dataset/vectors/SegmentedFeatureVector.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/ExpectError.h"
#include "common/TensorRows.h"
#include "dataset/vectors/HashedSegmentedFeatureVector.h"
#include "dataset/vectors/SegmentedDenseFeatureVector.h"
#include "dataset/vectors/SegmentedSparseFeatureVector.h"

namespace kestrin::dataset {
namespace {

using testing::expectError;

constexpr auto ids = testing::vectorIds;
constexpr auto values = testing::vectorValues;

// The index computed apart from the library: index ^ (segment + 0x9e3779b9 +
// (index << 6) + (index >> 2)), modulo the range.
uint32_t hashedIndex(uint32_t index, uint32_t segment, uint32_t range) {
  // Unsigned arithmetic wraps modulo 2^32. For index 5 in segment 1 the bracket is 1 + 2654435769
  // + 320 + 1 = 2654436091; the exclusive or with 5 gives 2654436094, and modulo 1000 that is 94.
  return (index ^ (segment + 0x9e3779b9u + (index << 6) + (index >> 2))) % range;
}

TEST(HashedSegmentedFeatureVector, HashesByIndexAndSegment) {
  HashedSegmentedFeatureVector vector(/* store_segment_feature_map= */ true, 1000);
  vector.addFeatureSegment(7);
  vector.addSparseFeatureToSegment(5, 1.0);
  vector.addFeatureSegment(7);
  vector.addSparseFeatureToSegment(5, 2.0);
  vector.addFeatureSegment(7);
  vector.addDenseFeatureToSegment(3.0);

  HashedSegmentedFeatureVector dense(false, 1000);
  dense.addFeatureSegment(2);
  dense.addDenseFeatureToSegment(4.0);

  const VornVector out = vector.toVornVector();
  EXPECT_FALSE(out.isDense());
  // The hash counts segments from 1 while the map counts them from 0: 89 is index 5 hashed with
  // segment 2, and its origin reads {1, 5}. A dense feature uses its position in the segment as
  // its index, here 0.
  EXPECT_EQ(ids(out), (std::vector<uint32_t>{94, 89, hashedIndex(0, 3, 1000)}));
  EXPECT_EQ(values(out), (std::vector<float>{1.0, 2.0, 3.0}));
  EXPECT_EQ(ids(dense.toVornVector()), std::vector<uint32_t>{770});
  EXPECT_EQ(vector.getSegmentFeatureMap().at(89), (SegmentFeature{1, 5}));
}

TEST(HashedSegmentedFeatureVector, KeepsCollisionsAndTheFirstOrigin) {
  const uint32_t range = 1000;
  uint32_t other = 1;
  // Looks for a second index that lands on the same id as index 0 in the first segment, so that
  // the collision is certain for this range.
  while (hashedIndex(other, 1, range) != hashedIndex(0, 1, range)) {
    other++;
  }
  const uint32_t shared = hashedIndex(0, 1, range);

  HashedSegmentedFeatureVector vector(true, range);
  vector.addFeatureSegment(other + 1);
  vector.addSparseFeatureToSegment(0, 1.5);
  vector.addSparseFeatureToSegment(other, 2.0);

  EXPECT_EQ(ids(vector.toVornVector()), (std::vector<uint32_t>{shared, shared}));
  // The vector keeps both entries apart, entries() sums them to 1.5 + 2.0 = 3.5, and the map keeps
  // the feature that came first.
  EXPECT_EQ(vector.entries(), (std::unordered_map<uint32_t, float>{{shared, 3.5}}));
  EXPECT_EQ(vector.getSegmentFeatureMap(), (SegmentFeatureMap{{shared, {0, 0}}}));
}

TEST(HashedSegmentedFeatureVector, RefusesARangeOfZero) {
  // The id is a remainder by the range, which has no meaning for zero.
  expectError<std::invalid_argument>([] { HashedSegmentedFeatureVector vector(false, 0); },
                                     "Invalid parameter: hash_range must be greater than 0.");
}

TEST(SegmentedDenseFeatureVector, ConcatenatesCompleteSegments) {
  SegmentedDenseFeatureVector vector(true);
  EXPECT_TRUE(vector.empty());
  vector.addFeatureSegment(2);
  EXPECT_TRUE(vector.empty());
  vector.addDenseFeatureToSegment(1);

  expectError<std::invalid_argument>(
      [&] { vector.addFeatureSegment(3); },
      "[SegmentedDenseFeatureVector::addFeatureSegment] Adding vector segment before completing "
      "previous segment. Previous segment expected to have dim = 2 but only 1 dense features "
      "were added.");
  expectError<std::invalid_argument>(
      [&] { vector.addSparseFeatureToSegment(0, 1); },
      "[SegmentedDenseFeatureVector::addSparseFeatureToSegment] SegmentedDenseFeatureVector does "
      "not accept sparse features.");

  // The failures changed nothing: the first segment still takes its second value.
  vector.addDenseFeatureToSegment(2);
  vector.addFeatureSegment(3);
  for (float value : {3, 4, 5}) {
    vector.addDenseFeatureToSegment(value);
  }
  expectError<std::invalid_argument>(
      [&] { vector.addDenseFeatureToSegment(6); },
      "[SegmentedDenseFeatureVector::addDenseFeatureToSegment] Adding 4-th dense feature to "
      "vector segment with dim = 3");

  const VornVector out = vector.toVornVector();
  EXPECT_TRUE(out.isDense());
  EXPECT_EQ(values(out), (std::vector<float>{1, 2, 3, 4, 5}));
  // The second segment starts after the two values of the first, so output index 3 is feature 3 -
  // 2 = 1 of segment 1.
  EXPECT_EQ(vector.getSegmentFeatureMap(),
            (SegmentFeatureMap{{0, {0, 0}}, {1, {0, 1}}, {2, {1, 0}}, {3, {1, 1}}, {4, {1, 2}}}));
}

TEST(SegmentedSparseFeatureVector, OffsetsSegmentsAndChecksTheirWidth) {
  SegmentedSparseFeatureVector vector(true);
  vector.addFeatureSegment(10);
  vector.addSparseFeatureToSegment(9, 1);
  vector.addFeatureSegment(20);
  vector.addSparseFeatureToSegment(3, 2);
  // Segment 1 starts at offset 10, so index 3 becomes 13. Its indices end at 19, and the index
  // itself must be compared with the width: 10 + 4294967295 wraps to 9, which belongs to segment
  // 0.
  expectError<std::invalid_argument>(
      [&] { vector.addSparseFeatureToSegment(20, 3); },
      "[SegmentedSparseFeatureVector::addSparseFeatureToSegment] Setting value at index = 20 of "
      "vector segment with dim = 20");
  // An index that would wrap around into the first segment.
  expectError<std::invalid_argument>(
      [&] { vector.addSparseFeatureToSegment(4294967295u, 3); },
      "[SegmentedSparseFeatureVector::addSparseFeatureToSegment] Setting value at index = "
      "4294967295 of vector segment with dim = 20");
  // A repeated index is not merged in the vector, which holds 13 twice, but entries() sums it to 2
  // + 4 = 6.
  vector.addSparseFeatureToSegment(3, 4);
  // The third segment starts at 10 + 20 = 30, however few sparse features came before.
  vector.addFeatureSegment(2);
  vector.addDenseFeatureToSegment(5);
  vector.addDenseFeatureToSegment(6);
  expectError<std::invalid_argument>(
      [&] { vector.addDenseFeatureToSegment(7); },
      "[SegmentedSparseFeatureVector::addDenseFeatureToSegment] Adding 3-th dense feature to "
      "vector segment with dim = 2");

  const VornVector out = vector.toVornVector();
  EXPECT_EQ(ids(out), (std::vector<uint32_t>{9, 13, 13, 30, 31}));
  EXPECT_EQ(values(out), (std::vector<float>{1, 2, 4, 5, 6}));
  EXPECT_EQ(vector.entries(),
            (std::unordered_map<uint32_t, float>{{9, 1}, {13, 6}, {30, 5}, {31, 6}}));
  EXPECT_EQ(vector.getSegmentFeatureMap(),
            (SegmentFeatureMap{{9, {0, 9}}, {13, {1, 3}}, {30, {2, 0}}, {31, {2, 1}}}));
}

// A block may add only one kind of feature to a segment, for the kinds that
// take both; the next segment starts afresh.
TEST(SegmentedFeatureVectors, RefuseMixedKindsWithinASegment) {
  struct Case {
    std::string name;
    std::function<std::shared_ptr<SegmentedFeatureVector>()> make;
  };
  for (const auto& [name, make] : std::vector<Case>{
           {"HashedSegmentedFeatureVector",
            [] { return std::make_shared<HashedSegmentedFeatureVector>(false, 1000); }},
           {"SegmentedSparseFeatureVector",
            [] { return std::make_shared<SegmentedSparseFeatureVector>(false); }},
       }) {
    SCOPED_TRACE(name);
    auto vector = make();
    vector->addFeatureSegment(4);
    vector->addSparseFeatureToSegment(1, 1);
    // Taken before the refused call, to show that it stored nothing.
    const auto before = vector->entries();
    expectError<std::invalid_argument>(
        [&] { vector->addDenseFeatureToSegment(1); },
        "[" + name +
            "::addDenseFeatureToSegment] A block cannot add both dense and sparse features.");
    EXPECT_EQ(vector->entries(), before);

    vector->addFeatureSegment(4);
    vector->addDenseFeatureToSegment(2);
    expectError<std::invalid_argument>(
        [&] { vector->addSparseFeatureToSegment(0, 1); },
        "[" + name +
            "::addSparseFeatureToSegment] A block cannot add both dense and sparse features.");
    // Only the two accepted features count. Hashed entries are not merged, so the length holds
    // even if ids collide.
    EXPECT_EQ(vector->toVornVector().len, 2u);

    vector->addFeatureSegment(4);
    vector->addSparseFeatureToSegment(0, 3);
    EXPECT_EQ(vector->toVornVector().len, 3u);
  }
}

TEST(SegmentedFeatureVectors, GiveTheMapOnlyWhenAskedToKeepIt) {
  const std::vector<std::shared_ptr<SegmentedFeatureVector>> vectors{
      std::make_shared<HashedSegmentedFeatureVector>(false, 10),
      std::make_shared<SegmentedDenseFeatureVector>(false),
      std::make_shared<SegmentedSparseFeatureVector>(false)};
  for (const auto& vector : vectors) {
    vector->addFeatureSegment(1);
    // One value fills the segment of width 1, so the dense vector is complete as well.
    vector->addDenseFeatureToSegment(1);
    EXPECT_FALSE(vector->empty());
    expectError<std::invalid_argument>(
        [&] { vector->getSegmentFeatureMap(); },
        "[SegmentedFeatureVector::getSegmentFeatureMap] Attempted to get segment feature map "
        "when store_segment_feature_map is false.");
  }
}

}  // namespace
}  // namespace kestrin::dataset
