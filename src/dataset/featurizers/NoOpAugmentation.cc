/*
 * Turns each group's vector into a list holding just that vector and ignores the input row.
 * TabularFeaturizer installs this augmentation when it is constructed.
 */
#include "archive/BinaryArchives.h"

#include "dataset/featurizers/NoOpAugmentation.h"

#include <cereal/types/base_class.hpp>

namespace kestrin::dataset {

std::vector<std::vector<VornVector>> NoOpAugmentation::augment(
    const std::vector<std::shared_ptr<SegmentedFeatureVector>>& vectors,
    const ColumnarInputSample& /* row */) {
  // The outer index is the group, not an output row: two groups give two lists of length one,
  // which meets the equal-length rule TabularFeaturizer checks.
  std::vector<std::vector<VornVector>> rows(vectors.size());
  for (size_t i = 0; i < vectors.size(); i++) {
    rows[i].push_back(vectors[i]->toVornVector());
  }
  return rows;
}

template <class Archive>
void NoOpAugmentation::save(Archive& archive) const {
  archive(cereal::base_class<Augmentation>(this));
}

template <class Archive>
void NoOpAugmentation::load(Archive& archive) {
  archive(cereal::base_class<Augmentation>(this));
}

}  // namespace kestrin::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::dataset::NoOpAugmentation,
                               "kestrin::dataset::NoOpAugmentation")
