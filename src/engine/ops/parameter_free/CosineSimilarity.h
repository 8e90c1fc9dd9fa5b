#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/ops/ParameterFreeOp.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

// The cosine of the angle between two inputs of equal dimension, dense or
// sparse in any mix: one output value per sample. No epsilon guards the
// norms, so an all-zero input gives NaN.
class CosineSimilarity final : public ParameterFreeOp,
                               public std::enable_shared_from_this<CosineSimilarity> {
 public:
  // Named "unnamed-op", like every CosineSimilarity.
  static std::shared_ptr<CosineSimilarity> make();

  // Keeps nothing, so one op serves any number of equal-dimension pairs.
  ComputationPtr apply(const ComputationList& inputs) final;

  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) final;

  // Adds the cosine's gradient into both inputs' gradients, skipping an
  // input without them.
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;

  uint32_t dim() const final { return 1; }
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const final {
    return 1;
  }

  ar::ArchivePtr toArchive(bool with_optimizer) final;

  // "CosineSimilarity(<name>): <a>, <b> -> <output>".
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

  CosineSimilarity() = default;
};

}  // namespace kestrin::vorn
