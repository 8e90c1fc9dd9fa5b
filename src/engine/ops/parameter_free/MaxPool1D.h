#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/ops/ParameterFreeOp.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

// The maximum of every consecutive window of window_size values of a dense
// input. The output dimension is fixed by the first `apply`. There is no
// archive-tree form; the legacy binary form is read and written.
class MaxPool1D final : public ParameterFreeOp, public std::enable_shared_from_this<MaxPool1D> {
 public:
  // Refuses a window size of 0.
  static std::shared_ptr<MaxPool1D> make(uint64_t window_size);

  // The first call sets the output dimension from the input (0 when the
  // input is narrower than a window), also when it then fails; every later
  // input must have the same dimension.
  ComputationPtr apply(const ComputationList& inputs) final;

  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) final;

  // Adds each output gradient to the window's first maximum, so that every
  // consumer of the input contributes; an input without gradients is skipped.
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;

  uint32_t dim() const final { return static_cast<uint32_t>(_output_dim); }
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const final {
    return dim();
  }

  // Always refuses: the op has no archive-tree form.
  ar::ArchivePtr toArchive(bool with_optimizer) final;

  // "MaxPool1D(<name>): <input> -> <output>[window_size=<w>]".
  void summary(std::ostream& output, const ComputationList& inputs,
               const Computation& computation) const final;

  // The legacy binary body: the op's name, output_dim, window_size (uint64).
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  // The legacy loader's target: named "unnamed-op", drawing no number.
  MaxPool1D() = default;
  explicit MaxPool1D(uint64_t window_size);

  // The position of the first largest value of window k.
  uint64_t argMax(const VornVector& input, uint64_t k) const;

  uint64_t _output_dim = 0;
  uint64_t _window_size = 0;
};

}  // namespace kestrin::vorn
