#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/ops/ParameterFreeOp.h"
#include "engine/ops/parameter_free/ActivationImpls.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

// A parameter-free element-wise activation over one input, keeping its
// sparsity: a sparse input vector's ids are carried over and only the values
// are transformed. The output dimension is fixed by the first `apply`.
template <class Impl>
class Activation final : public ParameterFreeOp,
                         public std::enable_shared_from_this<Activation<Impl>> {
 public:
  // Named after the lower-cased label and a counter that both activation
  // kinds share, so a ReLU and then a Tanh are relu_1 and tanh_2.
  static std::shared_ptr<Activation> make();

  // Fixes the dimension on first use; every later input must match it.
  ComputationPtr apply(const ComputationPtr& input);
  ComputationPtr apply(const ComputationList& inputs) final;

  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) final;

  // Adds into the input's gradients; an input without gradients is skipped.
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;

  uint32_t dim() const final { return _dim; }

  // As many active neurons as the input has.
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const final;

  // "type" = "activation" and "activation" = the label. The dimension is
  // not written: a model read back applies its ops again.
  ar::ArchivePtr toArchive(bool with_optimizer) final;

  // "<label>(<name>): <input> -> <output>".
  void summary(std::ostream& output, const ComputationList& inputs,
               const Computation& computation) const final;

  // Reads either activation kind, whatever `Impl` is, by the archived label.
  static std::shared_ptr<Op> fromArchive(const ar::Archive& archive);

  // The legacy binary body: the op's name, then the dimension as uint32.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  // Draws the next name, also when a loader replaces it at once.
  Activation();

  uint32_t _dim = 0;
};

using Relu = Activation<ReluImpl>;
using Tanh = Activation<TanhImpl>;

extern template class Activation<ReluImpl>;
extern template class Activation<TanhImpl>;

}  // namespace kestrin::vorn
