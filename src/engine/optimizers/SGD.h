#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/optimizers/ElementwiseOptimizer.h"

namespace kestrin::vorn {

// Plain gradient steps, each gradient first clamped to [-grad_clip,
// grad_clip] when a bound is set.
class SGD final : public ElementwiseOptimizer<SGD> {
 public:
  SGD(size_t rows, size_t cols, std::optional<float> grad_clip);

  static std::unique_ptr<SGD> fromArchive(const ar::Archive& archive, size_t rows, size_t cols);

  ar::ArchivePtr toArchive(const std::shared_ptr<Op>& owner) const final;

 private:
  friend class ElementwiseOptimizer<SGD>;
  struct Step;

  // SGD has no use for the step count.
  Step step(std::vector<float>& params, std::vector<float>& grads, uint32_t train_steps,
            float learning_rate);

  template <class Visit>
  void forEachStateArray(Visit) {}

  std::optional<float> _grad_clip;
};

extern template class ElementwiseOptimizer<SGD>;

}  // namespace kestrin::vorn
