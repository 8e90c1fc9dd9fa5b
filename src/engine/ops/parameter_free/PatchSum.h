#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/ops/ParameterFreeOp.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

// The element-wise sum of the n_patches consecutive patches of patch_dim
// values of each input vector: a dense output of patch_dim values. A sparse
// input carries ids local to their patch, below patch_dim, as a sparse patch
// embedding writes them; entries of one id are added whatever their patch.
class PatchSum final : public ParameterFreeOp, public std::enable_shared_from_this<PatchSum> {
 public:
  static std::shared_ptr<PatchSum> make(uint64_t n_patches, uint64_t patch_dim);

  // Accepts any input of dimension n_patches x patch_dim, dense or sparse.
  ComputationPtr apply(const ComputationList& inputs) final;

  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) final;

  // Adds the output gradient of each id into every input entry of that id;
  // an input without gradients is skipped.
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;

  uint32_t dim() const final { return static_cast<uint32_t>(_patch_dim); }
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const final {
    return dim();
  }

  ar::ArchivePtr toArchive(bool with_optimizer) final;

  // "PatchSum(<name>): <input> -> <output>[n_patches=<N>, patch_dim=<S>]".
  void summary(std::ostream& output, const ComputationList& inputs,
               const Computation& computation) const final;

  static std::shared_ptr<Op> fromArchive(const ar::Archive& archive);

  // The legacy binary body: the op's name, n_patches, patch_dim (uint64).
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  // The legacy loader's target: named "unnamed-op", drawing no number.
  PatchSum() = default;
  PatchSum(std::string name, uint64_t n_patches, uint64_t patch_dim);

  void checkDenseLength(const VornVector& input) const;
  void checkSparseId(uint32_t id) const;

  uint64_t _n_patches = 0;
  uint64_t _patch_dim = 0;
};

}  // namespace kestrin::vorn
