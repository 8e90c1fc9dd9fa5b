#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "archive/ArchiveTree.h"
#include "engine/optimizers/Optimizer.h"

namespace kestrin::vorn {

// Makes the optimiser state of each parameter array; a model holds one and
// hands it to its ops when they set up their optimisers.
class OptimizerFactory {
 public:
  virtual ~OptimizerFactory() = default;

  virtual std::unique_ptr<Optimizer> makeOptimizer(size_t rows, size_t cols) const = 0;

  // The bytes `makeOptimizer(rows, cols)` allocates, for the memory check of
  // the state a first training step makes; a size past util::arrayBytes'
  // bound is refused naming `name`, what sized rows x cols.
  virtual uint64_t stateBytes(uint64_t rows, uint64_t cols, const std::string& name) const = 0;

  virtual ar::ArchivePtr toArchive() const = 0;

  // Rebuilds a factory by its "type" word.
  static std::shared_ptr<OptimizerFactory> fromArchive(const ar::Archive& archive);
};

using OptimizerFactoryPtr = std::shared_ptr<OptimizerFactory>;

}  // namespace kestrin::vorn
