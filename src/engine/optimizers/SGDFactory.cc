/*
 * Makes SGD optimisers that all share one optional clipping bound, and archives that bound.
 */
#include "engine/optimizers/SGDFactory.h"

#include "engine/optimizers/SGD.h"

namespace kestrin::vorn {

std::unique_ptr<Optimizer> SGDFactory::makeOptimizer(size_t rows, size_t cols) const {
  return std::make_unique<SGD>(rows, cols, _grad_clip);
}

uint64_t SGDFactory::stateBytes(uint64_t, uint64_t, const std::string&) const {
  // An SGD owns no arrays, so its size is the same for every shape.
  return sizeof(SGD);
}

ar::ArchivePtr SGDFactory::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("sgd"));
  if (_grad_clip) {
    map->set("grad_clip", ar::f32(*_grad_clip));
  }
  return map;
}

}  // namespace kestrin::vorn
