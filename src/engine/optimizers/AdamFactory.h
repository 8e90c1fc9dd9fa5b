/*
 * Holds one set of Adam settings and stamps out a separate optimizer for each parameter shape it
 * is asked for.
 */
#pragma once

#include <memory>

#include "engine/optimizers/OptimizerFactory.h"

namespace kestrin::vorn {

// Makes Adam state with zero moments. The values are not checked.
class AdamFactory final : public OptimizerFactory {
 public:
  AdamFactory(float beta1, float beta2, float eps) : _beta1(beta1), _beta2(beta2), _eps(eps) {}

  static std::shared_ptr<AdamFactory> make(float beta1, float beta2, float eps) {
    return std::make_shared<AdamFactory>(beta1, beta2, eps);
  }

  std::unique_ptr<Optimizer> makeOptimizer(size_t rows, size_t cols) const final;

  uint64_t stateBytes(uint64_t rows, uint64_t cols, const std::string& name) const final;

  ar::ArchivePtr toArchive() const final;

 private:
  // Copied into each Adam that is made, so an optimizer does not depend on the factory staying
  // alive.
  float _beta1;
  float _beta2;
  float _eps;
};

}  // namespace kestrin::vorn
