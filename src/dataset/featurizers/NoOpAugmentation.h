#pragma once

#include <memory>
#include <vector>

#include "dataset/featurizers/Augmentation.h"

namespace kestrin::dataset {

// One output row per input row: each group's vector as it was built.
// Stateless, so one instance may serve any number of featurizers.
class NoOpAugmentation final : public Augmentation {
 public:
  std::vector<std::vector<VornVector>> augment(
      const std::vector<std::shared_ptr<SegmentedFeatureVector>>& vectors,
      const ColumnarInputSample& row) final;

  void updateColumnNumbers(const HeaderColumnMap& /* header */) final {}

 private:
  friend class cereal::access;

  // No bytes of its own.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);
};

}  // namespace kestrin::dataset
