#pragma once

#include <cstdint>
#include <memory>

#include "engine/loss/Loss.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

// Trains two outputs so that their Euclidean distance is small for samples
// labelled 1 and at least the cutoff margin for samples labelled 0. The label
// is one number per sample (the first stored activation of a label
// computation of dimension 1; none counts as 0); the gradient is added into
// both outputs.
class EuclideanContrastive final : public Loss {
 public:
  // Refuses a margin of 0 or less, labels whose dimension is not 1 and
  // outputs of different dimensions.
  static std::shared_ptr<EuclideanContrastive> make(ComputationPtr output_1,
                                                    ComputationPtr output_2, ComputationPtr labels,
                                                    float dissimilar_cutoff_distance);

  static std::shared_ptr<EuclideanContrastive> fromArchive(const ar::Archive& archive,
                                                           const ComputationsByName& computations);

  void gradients(uint32_t index_in_batch, uint32_t batch_size) final;

  // 0.5 y d^2 + (1 - y) max(m - d, 0)^2, and 0 for identical outputs.
  float loss(uint32_t index_in_batch) const final;

  ComputationList outputsUsed() const final { return {_output_1, _output_2}; }
  ComputationList labels() const final { return {_labels}; }

  ar::ArchivePtr toArchive() const final;

  // The squared distance of the sample's two output vectors.
  float euclideanDistanceSquared(uint32_t index_in_batch) const;

  // The legacy binary body: the three computations, then the margin.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  // The legacy loader's target, which skips the checks.
  EuclideanContrastive() = default;
  EuclideanContrastive(ComputationPtr output_1, ComputationPtr output_2, ComputationPtr labels,
                       float dissimilar_cutoff_distance);

  float label(uint32_t index_in_batch) const;

  ComputationPtr _output_1;
  ComputationPtr _output_2;
  ComputationPtr _labels;
  float _dissimilar_cutoff_distance = 0.0F;
};

}  // namespace kestrin::vorn
