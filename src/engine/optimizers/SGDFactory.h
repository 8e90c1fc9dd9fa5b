#pragma once

#include <memory>
#include <optional>

#include "engine/optimizers/OptimizerFactory.h"

namespace kestrin::vorn {

// Makes SGD state, clipping gradients when a bound is given. The bound is not
// checked.
class SGDFactory final : public OptimizerFactory {
 public:
  explicit SGDFactory(std::optional<float> grad_clip) : _grad_clip(grad_clip) {}

  static std::shared_ptr<SGDFactory> make(std::optional<float> grad_clip) {
    return std::make_shared<SGDFactory>(grad_clip);
  }

  std::unique_ptr<Optimizer> makeOptimizer(size_t rows, size_t cols) const final;

  uint64_t stateBytes(uint64_t rows, uint64_t cols, const std::string& name) const final;

  ar::ArchivePtr toArchive() const final;

 private:
  std::optional<float> _grad_clip;
};

}  // namespace kestrin::vorn
