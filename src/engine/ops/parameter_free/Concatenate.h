#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/ops/ParameterFreeOp.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

// Joins the output vectors of its inputs, in input order, into one vector per
// sample: a neuron of input i keeps its id shifted by the dimensions of the
// inputs before it. Dense and sparse inputs mix freely; the output is dense
// or sparse as the model allocated it. Other code recognises the op by a
// dynamic cast to this class.
class Concatenate final : public ParameterFreeOp, public std::enable_shared_from_this<Concatenate> {
 public:
  static std::shared_ptr<Concatenate> make();

  // The first apply with inputs records their dimensions; every later apply
  // must match them in count and dimension.
  ComputationPtr apply(const ComputationList& inputs) final;

  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) final;

  // Adds each input's slice of the output gradient into that input's
  // gradients; an input without gradients is skipped.
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;

  // The sum of the recorded dimensions; 0 before the first apply.
  uint32_t dim() const final;

  // The sum of the inputs' non-zeros; refuses an input that cannot tell.
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const final;

  // "name" and "type" only: a model read back applies the op again, which
  // records the dimensions.
  ar::ArchivePtr toArchive(bool with_optimizer) final;

  // "Concatenate(<name>): (<input>, <input>, ...) -> <output>".
  void summary(std::ostream& output, const ComputationList& inputs,
               const Computation& computation) const final;

  // Draws a name, then takes the stored one.
  static std::shared_ptr<Concatenate> fromArchive(const ar::Archive& archive);

  // The legacy binary body: the op's name, the input dimensions and the
  // neuron offsets. A loaded op counts as applied.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  // Draws the next name, also for the loaders, which replace it.
  Concatenate();

  void record(const ComputationList& inputs);
  void checkMatches(const ComputationList& inputs) const;

  std::vector<uint32_t> _input_dims;
  std::vector<uint32_t> _neuron_offsets;
};

}  // namespace kestrin::vorn
