#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/ops/ParameterFreeOp.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

// The sigmoid of the dot product of two inputs of equal dimension, dense or
// sparse in any mix: one output value per sample. The backward pass takes the
// output gradient as that of the dot product itself, because the losses form
// their gradients against the value before a sigmoid.
class DotProduct final : public ParameterFreeOp, public std::enable_shared_from_this<DotProduct> {
 public:
  // Named "unnamed-op", like every DotProduct.
  static std::shared_ptr<DotProduct> make();

  // Keeps nothing, so one op serves any number of equal-dimension pairs.
  ComputationPtr apply(const ComputationPtr& a, const ComputationPtr& b);
  ComputationPtr apply(const ComputationList& inputs) final;

  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) final;

  // Adds into both inputs' gradients, skipping an input without them.
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;

  uint32_t dim() const final { return 1; }
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const final {
    return 1;
  }

  ar::ArchivePtr toArchive(bool with_optimizer) final;

  // "DotProduct(<name>): <a>, <b> -> <output>".
  void summary(std::ostream& output, const ComputationList& inputs,
               const Computation& computation) const final;

  static std::shared_ptr<Op> fromArchive(const ar::Archive& archive);

  // The legacy binary body is the op's name alone.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  DotProduct() = default;
};

}  // namespace kestrin::vorn
