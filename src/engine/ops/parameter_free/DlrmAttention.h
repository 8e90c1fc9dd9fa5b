#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "engine/ops/ParameterFreeOp.h"

namespace kestrin::vorn {

// The feature interactions of a DLRM-style model. The first input x, dense
// or sparse, has dimension d; the second, a dense embedding e, is read as n
// chunks of d values. Per sample the output holds <x, e_t> for every chunk t,
// then <e_t, e_k> for every pair t < k in order of t, then k: n(n+1)/2 values.
// The chunk layout is fixed by the first `apply`.
class DlrmAttention final : public ParameterFreeOp,
                            public std::enable_shared_from_this<DlrmAttention> {
 public:
  // Named "unnamed-op", with no layout yet.
  static std::shared_ptr<DlrmAttention> make();

  ComputationPtr apply(const ComputationPtr& x, const ComputationPtr& e);
  ComputationPtr apply(const ComputationList& inputs) final;

  void forward(const ComputationList& inputs, const TensorPtr& output, uint32_t index_in_batch,
               bool training) final;

  // The output gradients are used as they stand, and added into both
  // inputs' gradients; an input without gradients is skipped.
  void backpropagate(const ComputationList& inputs, const TensorPtr& output,
                     uint32_t index_in_batch) final;

  // 0 until the first application.
  uint32_t dim() const final;
  std::optional<uint32_t> nonzeros(const ComputationList& inputs, bool use_sparsity) const final {
    return dim();
  }

  // The layout is not written: a model read back applies its ops again.
  ar::ArchivePtr toArchive(bool with_optimizer) final;

  // "DlrmAttention(<name>): <x>, <e>) -> <output>[n_emb_chunks=<n>,
  // emb_chunk_size=<d>]", the stray parenthesis included.
  void summary(std::ostream& output, const ComputationList& inputs,
               const Computation& computation) const final;

  static std::shared_ptr<Op> fromArchive(const ar::Archive& archive);

 private:
  DlrmAttention() = default;

  uint32_t _n_emb_chunks = 0;
  uint32_t _emb_chunk_size = 0;
};

}  // namespace kestrin::vorn
