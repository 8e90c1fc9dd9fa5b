/*
 * Steps parameters along their gradients without keeping any state per element. step() packs raw
 * pointers into the caller's arrays, the bound and the learning rate into a Step, which is then
 * applied to one element index at a time, so the arrays must neither move nor shrink while it is
 * in use. An archive therefore holds only the shape and the bound, if there is one.
 */
#include "engine/optimizers/SGD.h"

#include <algorithm>
#include <limits>

namespace kestrin::vorn {

struct SGD::Step {
  float* params;
  float* grads;
  float clip;
  float learning_rate;

  // With clip 1 and learning rate 0.1, a gradient of -3 is clamped to -1 and lowers the parameter
  // by 0.1.
  void operator()(size_t k) const {
    float g = std::min(std::max(grads[k], -clip), clip);
    params[k] += g * learning_rate;
    grads[k] = 0.0F;
  }

  // Only the parameters are shifted to the row's start: `row_grads` already points at the row's
  // first gradient, perhaps in a caller's own copy.
  Step at(size_t begin, float* row_grads) const {
    return {params + begin, row_grads, clip, learning_rate};
  }
};

SGD::SGD(size_t rows, size_t cols, std::optional<float> grad_clip)
    : ElementwiseOptimizer(rows, cols), _grad_clip(grad_clip) {}

std::unique_ptr<SGD> SGD::fromArchive(const ar::Archive& archive, size_t rows, size_t cols) {
  size_t stored_rows = archive.getAs<uint64_t>("rows");
  size_t stored_cols = archive.getAs<uint64_t>("cols");
  std::optional<float> grad_clip = archive.getOpt<float>("grad_clip");
  checkShape(stored_rows, stored_cols, rows, cols);
  return std::make_unique<SGD>(rows, cols, grad_clip);
}

ar::ArchivePtr SGD::toArchive(const std::shared_ptr<Op>&) const {
  auto map = ar::Map::make();
  map->set("type", ar::str("sgd"));
  map->set("rows", ar::u64(_rows));
  map->set("cols", ar::u64(_cols));
  if (_grad_clip) {
    map->set("grad_clip", ar::f32(*_grad_clip));
  }
  return map;
}

SGD::Step SGD::step(std::vector<float>& params, std::vector<float>& grads, uint32_t,
                    float learning_rate) {
  // Without a bound the clamp to infinity leaves every finite gradient, and
  // every NaN, as it is.
  float clip = _grad_clip.value_or(std::numeric_limits<float>::infinity());
  return Step{params.data(), grads.data(), clip, learning_rate};
}

// Step is complete only in this file, so the base's code for SGD is instantiated here.
template class ElementwiseOptimizer<SGD>;

}  // namespace kestrin::vorn
