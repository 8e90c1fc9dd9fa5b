#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/ops/ParameterFreeOp.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

// Keeps, inside every consecutive window of window_size values of a dense
// input, the values at or above the window's quantile of order 1 - frac and
// sets the others to 0, so roughly the largest frac share of each window
// survives; values equal to the threshold survive together. The gradient
// passes exactly at the surviving positions. The output dimension equals the
// input's and is fixed by the first `apply`.
class QuantileMixing final : public ParameterFreeOp,
                             public std::enable_shared_from_this<QuantileMixing> {
 public:
  // Refuses frac outside (0, 1), a window size of 0, and a frac so small
  // that no value of a window would survive.
  static std::shared_ptr<QuantileMixing> make(uint64_t window_size, float frac);

  // The first call with a non-zero input dimension sets the output
  // dimension, also when it then fails; every later input must match it.
  ComputationPtr apply(const ComputationList& inputs) final;

  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) final;

  // Adds the output gradient at the surviving positions, so that every
  // consumer of the input contributes; an input without gradients is skipped.
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;

  uint32_t dim() const final { return static_cast<uint32_t>(_output_dim); }
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const final {
    return dim();
  }

  ar::ArchivePtr toArchive(bool with_optimizer) final;

  // "QuantileMixing(<name>): <input> -> <output>[window_size=<w>,
  // frac=<frac>]".
  void summary(std::ostream& output, const ComputationList& inputs,
               const Computation& computation) const final;

  // Refuses the stored values that `make` and `apply` would refuse.
  static std::shared_ptr<Op> fromArchive(const ar::Archive& archive);

  // The legacy binary body: the op's name, frac (float), output_dim,
  // window_size (uint64), checked on reading as `fromArchive` checks them.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  // The legacy loader's target: named "unnamed-op", drawing no number.
  QuantileMixing() = default;
  QuantileMixing(std::string name, uint64_t output_dim, uint64_t window_size, float frac);

  static void validate(uint64_t output_dim, uint64_t window_size, float frac);
  // validate, and an output dim above 0.
  static void validateStored(uint64_t output_dim, uint64_t window_size, float frac);

  // Calls visit(position, kept) for every position of every window of
  // `input`, kept telling whether its value reaches the window's threshold.
  template <class Visit>
  void forEachPosition(const VornVector& input, uint64_t length, Visit&& visit) const;

  uint64_t _output_dim = 0;
  uint64_t _window_size = 0;
  float _frac = 0.0F;
};

}  // namespace kestrin::vorn
