#pragma once

#include <cstdint>
#include <memory>

#include "engine/loss/ComparativeLoss.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

// Cross entropy against a label distribution, for softmax outputs: only
// entries with a non-zero label contribute to the loss.
// The gradient (label - activation) / batch size is taken with respect to
// the value before the activation.
class CategoricalCrossEntropy final : public ComparativeLoss {
 public:
  static std::shared_ptr<CategoricalCrossEntropy> make(ComputationPtr activations,
                                                       ComputationPtr labels);

  static std::shared_ptr<CategoricalCrossEntropy> fromArchive(
      const ar::Archive& archive, const ComputationsByName& computations);

  ar::ArchivePtr toArchive() const final;

 private:
  friend class cereal::access;

  // The legacy loader's target.
  CategoricalCrossEntropy() = default;
  using ComparativeLoss::ComparativeLoss;

  float singleLoss(float activation, float label) const final;
  float singleGradient(float activation, float label, uint32_t batch_size) const final;
};

}  // namespace kestrin::vorn
