/*
 * Builds Adam optimizers for a given parameter shape from three fixed settings, and reports their
 * memory need and their settings.
 */
#include "engine/optimizers/AdamFactory.h"

#include "engine/optimizers/Adam.h"
#include "utils/parsing/Validation.h"

namespace kestrin::vorn {

std::unique_ptr<Optimizer> AdamFactory::makeOptimizer(size_t rows, size_t cols) const {
  return std::make_unique<Adam>(rows, cols, _beta1, _beta2, _eps);
}

// Must follow what makeOptimizer allocates: 1 x 12 gives 96 bytes of moments plus the object.
uint64_t AdamFactory::stateBytes(uint64_t rows, uint64_t cols, const std::string& name) const {
  // The two moments.
  return util::arrayBytes({rows, cols, 2}, sizeof(float), name) + sizeof(Adam);
}

ar::ArchivePtr AdamFactory::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("adam"));
  map->set("beta1", ar::f32(_beta1));
  map->set("beta2", ar::f32(_beta2));
  map->set("eps", ar::f32(_eps));
  return map;
}

}  // namespace kestrin::vorn
