#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "archive/Archive.h"
#include "vector/VornVector.h"

namespace kestrin::vorn {

// Chooses the active output neurons of a sparse fully connected layer for
// one sample. The layer queries it from its parallel loop over a batch, so
// `query` must be safe to run on many threads at once; everything else runs
// between batches.
//
// Binary archives: the interface contributes no bytes; each index registers
// itself under its legacy qualified name in its own source file.
class NeuronIndex {
 public:
  // Writes output.len active neuron ids to `output`, leaving its length and
  // activations alone. `labels` is null when the sample has none.
  virtual void query(const VornVector& input, VornVector& output,
                     const VornVector* labels) const = 0;

  // The most bytes one query of `num_outputs` neurons with `num_labels`
  // labels allocates on its thread (and frees, or keeps for the thread's
  // next query), for the memory check of a batch.
  virtual uint64_t queryBytes(uint32_t num_outputs, uint32_t num_labels) const = 0;

  // (Re)fills the index from the layer's row-major weights, `dim` rows of
  // weights.size() / dim floats; with `use_new_seed`, new hash functions
  // first.
  virtual void buildIndex(const std::vector<float>& weights, uint32_t dim, bool use_new_seed) = 0;

  // The layer's new sparsity, always below 1.
  virtual void autotuneForNewSparsity(uint32_t dim, uint32_t input_dim, float sparsity,
                                      bool experimental_autotune) = 0;

  // From now on, queries store the labels they did not find.
  virtual void insertLabelsIfNotFound() = 0;

  // A description without a line end, for the layer's summary.
  virtual void summarize(std::ostream& summary) const = 0;

  virtual ar::ArchivePtr toArchive() const = 0;

  // Rebuilds an index by its "type" word; any word but "lsh_index" and
  // "random_sampler" ("none", which indexes that are not saved write, among
  // them) gives no index.
  static std::shared_ptr<NeuronIndex> fromArchive(const ar::Archive& archive);

  virtual ~NeuronIndex() = default;
};

using NeuronIndexPtr = std::shared_ptr<NeuronIndex>;

}  // namespace kestrin::vorn
