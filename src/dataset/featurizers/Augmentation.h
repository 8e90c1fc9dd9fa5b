#pragma once

#include <memory>
#include <vector>

#include "dataset/columns/ColumnarInputSample.h"
#include "dataset/columns/HeaderColumnMap.h"
#include "dataset/vectors/SegmentedFeatureVector.h"
#include "vector/VornVector.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::dataset {

// Turns the vectors a featurizer's groups built for one row into that row's
// output rows, one list per group; every list of one row has the same
// length. Runs concurrently on many rows.
//
// Binary archives: the base contributes no bytes.
class Augmentation {
 public:
  virtual std::vector<std::vector<VornVector>> augment(
      const std::vector<std::shared_ptr<SegmentedFeatureVector>>& vectors,
      const ColumnarInputSample& row) = 0;

  // Called whenever the featurizer's header is set, after its groups resolved
  // their columns.
  virtual void updateColumnNumbers(const HeaderColumnMap& header) = 0;

  virtual ~Augmentation() = default;

 private:
  friend class cereal::access;

  template <class Archive>
  void save(Archive&) const {}
  template <class Archive>
  void load(Archive&) {}
};

using AugmentationPtr = std::shared_ptr<Augmentation>;

}  // namespace kestrin::dataset
