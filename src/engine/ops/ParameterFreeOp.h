#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/ops/Op.h"

namespace kestrin::vorn {

// The base of ops without parameters, whose share of the optimiser-facing
// interface does nothing.
class ParameterFreeOp : public Op {
 public:
  void updateParameters(float learning_rate, uint32_t train_steps) final {}
  void initOptimizer(const std::shared_ptr<OptimizerFactory>& factory,
                     bool replace_existing) final {}

  void disableSparseParameterUpdates() final {}
  void enableSparseParameterUpdates() final {}

  std::vector<std::vector<float>*> gradients() final { return {}; }
  std::vector<std::vector<float>*> parameters() final { return {}; }

 protected:
  ParameterFreeOp() = default;
  explicit ParameterFreeOp(std::string name) : Op(std::move(name)) {}
};

}  // namespace kestrin::vorn
