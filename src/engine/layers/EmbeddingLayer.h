#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "archive/ArchiveTree.h"
#include "engine/BitVector.h"
#include "engine/GradientLocks.h"
#include "engine/layers/EmbeddingLayerConfig.h"
#include "engine/optimizers/Optimizer.h"
#include "hashing/UniversalHash.h"
#include "vector/VornVector.h"

namespace cereal {
class access;
}  // namespace cereal

namespace kestrin::vorn {

class Op;
class OptimizerFactory;

// A compressed, hashed embedding of token ids. Every trainable value lives in
// one flat block whose size is set by `log_embedding_block_size`, not by the
// vocabulary: each (token, lookup) pair hashes to a window of `lookup_size`
// consecutive floats in it, windows may overlap, and the reduction combines a
// sample's windows into its dense output. Training marks the update chunks
// its windows touched so that the optimiser visits only those. Layers made by
// `duplicateWithNewReduction` share one block and train it together.
//
// `forward` and `backpropagate` run for many samples at once; the gradient
// additions of overlapping windows are guarded by striped locks.
class EmbeddingLayer {
 public:
  // A random block: normal draws of standard deviation 0.01 seeded, like the
  // hash, with `seed`.
  EmbeddingLayer(const EmbeddingLayerConfig& config, uint32_t seed);

  // What a layer of `config` allocates when made: its block, the chunk
  // marks, its locks and itself (with its hash's tables). A block past
  // util::arrayBytes' bound is refused naming "log_embedding_block_size";
  // the configuration refuses more than the machine can give so.
  static uint64_t allocationBytes(const EmbeddingLayerConfig& config);

  // Shares the stored block; refuses one of a length the configuration
  // does not give.
  static std::unique_ptr<EmbeddingLayer> fromArchive(const ar::Archive& archive);

  // Writes the sample's `total_embedding_dim` activations and clears its
  // gradients. Only the ids of `tokens` matter; an id given twice counts
  // twice. Refuses dense tokens (a sum or average after clearing its
  // activations, a concatenation before), and under concatenation more
  // tokens than the layer has room for; fewer leave the remaining spans 0.
  void forward(const VornVector& tokens, VornVector& output) const;

  // Adds the output's gradients into the block's gradients at the sample's
  // windows and marks the chunks they touch.
  void backpropagate(const VornVector& tokens, const VornVector& output);

  // One optimiser step over the marked chunks (the whole block with sparse
  // updates off); the optimiser zeroes what it used and clears the marks.
  void updateParameters(float learning_rate, uint32_t train_steps);

  // Makes the optimiser when there is none or `replace_existing` is set, and
  // zeroes the gradients. The chunk marks are kept.
  void initOptimizer(const std::shared_ptr<OptimizerFactory>& factory, bool replace_existing);

  // What `initOptimizer` allocates beyond what the layer holds: the
  // optimiser state over the chunks and the block's gradients. A size past
  // util::arrayBytes' bound is refused naming `name`.
  uint64_t trainingStepBytes(const OptimizerFactory& factory, bool replace_existing,
                             const std::string& name) const;

  void clearGradients();

  // A layer with another reduction over this one's hash and block; its
  // gradients, marks and optimiser are its own.
  std::unique_ptr<EmbeddingLayer> duplicateWithNewReduction(
      const std::string& reduction, std::optional<uint64_t> num_tokens_per_input) const;

  // " num_embedding_lookups=.., lookup_size=.., log_embedding_block_size=..,
  // reduction=.." and the tokens per input when set.
  void buildLayerSummary(std::ostream& output) const;

  // Adds the layer's keys to `map`, the archive of the op `owner`, which
  // keeps the block alive until the tree is written.
  void addToArchive(ar::Map& map, const std::shared_ptr<Op>& owner, bool with_optimizer) const;

  // The block position of the window of `token`'s lookup `lookup`.
  uint64_t windowStart(uint32_t token, uint64_t lookup) const {
    uint64_t key = uint64_t{token} * _config.numEmbeddingLookups() + lookup;
    return _hash_fn.hashKey(key) >> (64 - _config.logEmbeddingBlockSize());
  }

  const EmbeddingLayerConfig& config() const { return _config; }
  uint64_t totalEmbeddingDim() const { return _total_embedding_dim; }
  uint32_t hashSeed() const { return _hash_fn.seed(); }

  std::vector<float>& embeddingBlock() { return *_embedding_block; }
  const std::vector<float>& embeddingBlock() const { return *_embedding_block; }
  std::vector<float>& gradients() { return _embedding_block_gradients; }
  const std::vector<float>& gradients() const { return _embedding_block_gradients; }
  bool hasOptimizer() const { return static_cast<bool>(_optimizer); }

  void setDisableSparseParameterUpdates(bool disable) {
    _disable_sparse_parameter_updates = disable;
  }
  void setSerializeOptimizer(bool should_serialize_optimizer) {
    _should_serialize_optimizer = should_serialize_optimizer;
  }

  // The legacy binary body, which is only ever read (see the source file).
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;

  // The legacy loader's target; every field is read.
  EmbeddingLayer();
  EmbeddingLayer(const EmbeddingLayerConfig& config, hashing::UniversalHash hash_fn,
                 std::shared_ptr<std::vector<float>> embedding_block);

  void checkTokens(const VornVector& tokens) const;

  EmbeddingLayerConfig _config;
  uint64_t _total_embedding_dim;
  hashing::UniversalHash _hash_fn;
  std::shared_ptr<std::vector<float>> _embedding_block;
  BitVector _embedding_chunks_used;
  std::vector<float> _embedding_block_gradients;
  std::unique_ptr<Optimizer> _optimizer;
  bool _should_serialize_optimizer = false;
  bool _disable_sparse_parameter_updates = false;
  // Windows are guarded by the regions of 2^_lock_region_bits floats they
  // overlap; a region holds at least one window, so a window spans two at
  // most.
  uint32_t _lock_region_bits;
  GradientLocks _locks;
};

}  // namespace kestrin::vorn
