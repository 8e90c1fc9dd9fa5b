#pragma once

#include <cstdint>
#include <memory>

#include "engine/loss/ComparativeLoss.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

// Cross entropy of every entry as an independent yes/no label, for
// sigmoid outputs: entries with label 0 contribute too.
// The gradient (label - activation) / batch size is taken with respect to
// the value before the activation.
class BinaryCrossEntropy final : public ComparativeLoss {
 public:
  static std::shared_ptr<BinaryCrossEntropy> make(ComputationPtr activations,
                                                  ComputationPtr labels);

  static std::shared_ptr<BinaryCrossEntropy> fromArchive(const ar::Archive& archive,
                                                         const ComputationsByName& computations);

  ar::ArchivePtr toArchive() const final;

 private:
  friend class cereal::access;

  // The legacy loader's target.
  BinaryCrossEntropy() = default;
  using ComparativeLoss::ComparativeLoss;

  float singleLoss(float activation, float label) const final;
  float singleGradient(float activation, float label, uint32_t batch_size) const final;
};

}  // namespace kestrin::vorn
