/*
 * Takes dot products between a feature vector and equal chunks of an embedding, then between the
 * chunks themselves, and writes them all into one dense output. Apply validates both dimensions
 * and fixes the chunk count and size, which forward, backpropagate and dim then rely on, so it has
 * to come first. The two passes number the outputs with identical loops; changing the order in one
 * without the other would send gradients to the wrong chunks. The layout is not archived and is
 * set again by the next apply.
 */
#include "engine/ops/parameter_free/DlrmAttention.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "utils/parsing/Validation.h"

namespace kestrin::vorn {

namespace {

const std::string kDlrmAttentionType = "dlrm_attention";

// Must stay below kDlrmAttentionType, which it reads while static objects are being initialised.
const Op::ArchiveReaders::Registration kDlrmAttentionReader(kDlrmAttentionType,
                                                            DlrmAttention::fromArchive);

// The neuron id of entry j of `x`.
uint32_t idOf(const VornVector& x, uint32_t j) { return x.isDense() ? j : x.active_neurons[j]; }

// Takes a flag because apply can only judge by the declared non-zero count, while the two passes
// look at the actual vector.
void checkDenseEmbedding(bool dense) {
  if (!dense) {
    throw std::invalid_argument("Expected embedding to be dense.");
  }
}

// n(n + 1) / 2 in 64 bits: the 32-bit product wraps from n = 65536 on,
// below the chunk counts whose pair count fits.
uint64_t pairCount(uint64_t n_emb_chunks) { return n_emb_chunks * (n_emb_chunks + 1) / 2; }

}  // namespace

std::shared_ptr<DlrmAttention> DlrmAttention::make() {
  return std::shared_ptr<DlrmAttention>(new DlrmAttention());
}

ComputationPtr DlrmAttention::apply(const ComputationPtr& x, const ComputationPtr& e) {
  uint32_t x_dim = x->dim();
  uint32_t e_dim = e->dim();
  // The layout divides by both dimensions.
  util::validateGreaterThanZero(x_dim, "DlrmAttention feature dimension");
  util::validateGreaterThanZero(e_dim, "DlrmAttention embedding dimension");
  // A feature dimension of 4 with an embedding of 12 gives 3 chunks of 4 values; an embedding of
  // 10 is refused.
  if (e_dim % x_dim != 0) {
    throw std::invalid_argument(
        "Embedding dimension must be a multiple of the fully connected label "
        "dimension.");
  }
  // An input that reports no count compares unequal to the dimension and is refused as well.
  checkDenseEmbedding(e->nonzeros(/* use_sparsity= */ true) == e_dim);

  uint32_t n_emb_chunks = e_dim / x_dim;
  // Equals x_dim, since the division above leaves no remainder: 12 / 3 = 4. A feature id is
  // therefore always a valid position within a chunk.
  uint32_t emb_chunk_size = e_dim / n_emb_chunks;
  // dim() is 32 bits wide: a larger pair count would size the output below
  // what the forward pass writes.
  util::checkedNarrow(pairCount(n_emb_chunks), "DlrmAttention output dim");
  // Zero can stand for "no layout yet" because a real count is at least 1: both dimensions are
  // positive and one is a multiple of the other.
  if (_n_emb_chunks == 0) {
    _n_emb_chunks = n_emb_chunks;
    _emb_chunk_size = emb_chunk_size;
  } else if (n_emb_chunks != _n_emb_chunks || emb_chunk_size != _emb_chunk_size) {
    throw std::invalid_argument("Expected DlrmAttention op to be applied to inputs yielding " +
                                std::to_string(_n_emb_chunks) + " chunks, each with dimension " +
                                std::to_string(_emb_chunk_size) + " but received inputs yielding " +
                                std::to_string(n_emb_chunks) + " chunks with dimension " +
                                std::to_string(emb_chunk_size) + ".");
  }
  return Computation::make(shared_from_this(), {x, e});
}

ComputationPtr DlrmAttention::apply(const ComputationList& inputs) {
  if (inputs.size() != 2) {
    throw std::invalid_argument("Expected DlrmAttention op to have two inputs.");
  }
  return apply(inputs[0], inputs[1]);
}

// The cast loses nothing, as apply refuses a chunk count whose pair count exceeds 32 bits. The
// largest that fits is 92681, with 4294930221 outputs.
uint32_t DlrmAttention::dim() const { return static_cast<uint32_t>(pairCount(_n_emb_chunks)); }

void DlrmAttention::forward(const ComputationList& inputs, const TensorPtr& output,
                            uint32_t index_in_batch, bool /*training*/) {
  const VornVector& x = inputs.at(0)->tensor()->getVector(index_in_batch);
  const VornVector& e = inputs.at(1)->tensor()->getVector(index_in_batch);
  // The model allocates the embedding densely; a tensor installed from
  // outside could still be sparse, and its positions would not be chunks.
  checkDenseEmbedding(e.isDense());
  float* out = output->getVector(index_in_batch).activations;
  const uint32_t n = _n_emb_chunks;
  const uint32_t d = _emb_chunk_size;

  for (uint32_t t = 0; t < n; t++) {
    const float* chunk = e.activations + t * d;
    float sum = 0.0F;
    // Runs over the stored entries of x only, so a sparse x costs its number of non-zeros per
    // chunk; ids it does not hold add nothing.
    for (uint32_t j = 0; j < x.len; j++) {
      sum += x.activations[j] * chunk[idOf(x, j)];
    }
    out[t] = sum;
  }
  // The pairs follow directly after the n feature products. With 3 chunks, outputs 0 to 2 hold the
  // products with x, and 3, 4 and 5 hold the chunk pairs (0, 1), (0, 2) and (1, 2).
  uint32_t p = n;
  for (uint32_t t = 0; t < n; t++) {
    for (uint32_t k = t + 1; k < n; k++) {
      float sum = 0.0F;
      for (uint32_t l = 0; l < d; l++) {
        sum += e.activations[k * d + l] * e.activations[t * d + l];
      }
      out[p++] = sum;
    }
  }
}

void DlrmAttention::backpropagate(const ComputationList& inputs, const TensorPtr& output,
                                  uint32_t index_in_batch) {
  VornVector& x = inputs.at(0)->tensor()->getVector(index_in_batch);
  VornVector& e = inputs.at(1)->tensor()->getVector(index_in_batch);
  checkDenseEmbedding(e.isDense());
  const float* out_gradients = output->getVector(index_in_batch).gradients;
  const uint32_t n = _n_emb_chunks;
  const uint32_t d = _emb_chunk_size;

  for (uint32_t t = 0; t < n; t++) {
    float gradient = out_gradients[t];
    for (uint32_t j = 0; j < x.len; j++) {
      // Two indices are at work: x keeps its gradient at entry j, while the embedding is addressed
      // by the neuron id inside chunk t. They agree only when x is dense or its ids happen to
      // equal their positions.
      uint32_t position = t * d + idOf(x, j);
      if (x.hasGradients()) {
        x.gradients[j] += e.activations[position] * gradient;
      }
      if (e.hasGradients()) {
        e.gradients[position] += x.activations[j] * gradient;
      }
    }
  }
  // The remaining outputs depend on the embedding alone, so without its gradients there is nothing
  // left to add.
  if (!e.hasGradients()) {
    return;
  }
  // Has to start and advance exactly as in forward, so that p names the same pair.
  uint32_t p = n;
  for (uint32_t t = 0; t < n; t++) {
    for (uint32_t k = t + 1; k < n; k++) {
      float gradient = out_gradients[p++];
      for (uint32_t l = 0; l < d; l++) {
        // Each chunk of a pair receives the other's values times the gradient. Only activations
        // are read, so the two updates do not disturb each other.
        e.gradients[t * d + l] += e.activations[k * d + l] * gradient;
        e.gradients[k * d + l] += e.activations[t * d + l] * gradient;
      }
    }
  }
}

ar::ArchivePtr DlrmAttention::toArchive(bool /*with_optimizer*/) {
  auto map = baseArchive();
  map->set("type", ar::str(kDlrmAttentionType));
  return map;
}

void DlrmAttention::summary(std::ostream& output, const ComputationList& inputs,
                            const Computation& computation) const {
  output << "DlrmAttention(" << name() << "): " << inputs.at(0)->name() << ", "
         << inputs.at(1)->name() << ") -> " << computation.name()
         << "[n_emb_chunks=" << _n_emb_chunks << ", emb_chunk_size=" << _emb_chunk_size << "]";
}

std::shared_ptr<Op> DlrmAttention::fromArchive(const ar::Archive& archive) {
  assertOpType(archive, kDlrmAttentionType);
  auto op = make();
  // Replaces the default name given by make, so the op read back carries the archived one.
  op->setName(archive.getAs<std::string>("name"));
  return op;
}

}  // namespace kestrin::vorn
