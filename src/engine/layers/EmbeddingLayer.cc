/*
 * Turns tokens into dense output by reading windows of one large float block and summing,
 * averaging or concatenating them. forward reads the windows; backpropagate adds the output's
 * gradients to the same places in a parallel gradient array, under region locks, and marks the
 * chunks it touched; updateParameters hands block, gradients and, for sparse updates, marks to the
 * optimiser. initOptimizer must come before training, as it sizes the gradients. The block is held
 * by shared pointer, so layers with different reductions can train the same values. Layers are
 * saved and restored through keyed archives, and also loaded from an older binary form.
 */
#include "archive/BinaryArchives.h"

#include "engine/layers/EmbeddingLayer.h"

#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <bit>
#include <random>
#include <stdexcept>
#include <utility>

#include "engine/ObjectBytes.h"
#include "engine/TrainingBatch.h"
#include "engine/optimizers/Adam.h"
#include "engine/optimizers/LegacyOptimizerState.h"
#include "engine/optimizers/OptimizerFactory.h"
#include "utils/HugePages.h"
#include "utils/parsing/Validation.h"
#include "utils/random/GlobalRandom.h"
#include "utils/random/Random.h"

namespace kestrin::vorn {

namespace {

// Below this many floats a lock region would share its cache lines with the
// next region's, for no fewer lock operations.
constexpr uint64_t kMinLockRegion = 16;

// The shift for the smallest power of two that holds a whole window: a lookup size of 100 gives
// bit_width(99) = 7, regions of 128 floats. A window therefore touches at most two neighbouring
// regions, which backpropagate relies on when it locks the first and the last.
uint32_t lockRegionBits(uint64_t lookup_size) {
  return static_cast<uint32_t>(std::bit_width(std::max(lookup_size, kMinLockRegion) - 1));
}

void requireConsistent(bool consistent, const std::string& what) {
  if (!consistent) {
    throw std::runtime_error("Corrupt archive: the embedding layer's " + what +
                             " does not match its configuration.");
  }
}

}  // namespace

EmbeddingLayer::EmbeddingLayer()
    : _config(1, 1, 1, 1, EmbeddingReductionType::Sum, std::nullopt),
      _total_embedding_dim(1),
      _hash_fn(0),
      _lock_region_bits(lockRegionBits(1)) {}

// Takes over the given block without copying it or checking its size, so it must fit the
// configuration. The hash must be the one the block was trained with, or tokens would lead to
// other windows.
EmbeddingLayer::EmbeddingLayer(const EmbeddingLayerConfig& config, hashing::UniversalHash hash_fn,
                               std::shared_ptr<std::vector<float>> embedding_block)
    : _config(config),
      _total_embedding_dim(config.totalEmbeddingDim()),
      _hash_fn(std::move(hash_fn)),
      _embedding_block(std::move(embedding_block)),
      _embedding_chunks_used(config.numChunks()),
      _lock_region_bits(lockRegionBits(config.lookupSize())) {}

EmbeddingLayer::EmbeddingLayer(const EmbeddingLayerConfig& config, uint32_t seed)
    : EmbeddingLayer(config, hashing::UniversalHash(seed),
                     std::make_shared<std::vector<float>>(
                         util::hugePageVector<float>(config.embeddingBlockSize()))) {
  std::mt19937 generator(seed);
  // One generator fills the block in order, and its seed also makes the hash, so a seed fixes both
  // the windows and the starting values. Another order of draws would change what each seed gives.
  random::NormalDistribution<float> normal(0.0F, 0.01F);
  for (float& value : *_embedding_block) {
    value = normal(generator);
  }
}

// Besides the block this counts a mark bit per chunk in whole words, so 65 chunks take (65 + 63) /
// 64 = 2 words or 16 bytes. Gradients and optimiser state are left to trainingStepBytes.
uint64_t EmbeddingLayer::allocationBytes(const EmbeddingLayerConfig& config) {
  // The block is held in a shared pointer, which has a control block.
  return util::arrayBytes({config.numChunks(), config.updateChunkSize()}, sizeof(float),
                          "log_embedding_block_size") +
         (config.numChunks() + 63) / 64 * sizeof(uint64_t) + GradientLocks::kBytes +
         sizeof(EmbeddingLayer) + sharedObjectBytes<std::vector<float>>();
}

// Reads the keys that addToArchive writes. The hash is rebuilt from its seed alone, so a seed must
// go on giving the same hash, or stored embeddings would be found in the wrong places.
std::unique_ptr<EmbeddingLayer> EmbeddingLayer::fromArchive(const ar::Archive& archive) {
  uint64_t num_lookups = archive.getAs<uint64_t>("num_lookups_per_token");
  uint64_t lookup_size = archive.getAs<uint64_t>("lookup_size");
  uint64_t log_block_size = archive.getAs<uint64_t>("log_embedding_block_size");
  uint64_t chunk_size = archive.getAs<uint64_t>("update_chunk_size");
  EmbeddingReductionType reduction = reductionFromString(archive.getAs<std::string>("reduction"));
  std::optional<uint64_t> num_tokens = archive.getOpt<uint64_t>("num_tokens_per_input");
  auto seed = static_cast<uint32_t>(archive.getAs<uint64_t>("hash_seed"));
  std::shared_ptr<std::vector<float>> block = archive.get("embeddings")->param().loadedParameter();
  bool disable_sparse_parameter_updates = archive.getAs<bool>("disable_sparse_parameter_updates");

  // checkTokens reads the token count under concatenation, so it must not be empty there.
  if (reduction == EmbeddingReductionType::Concatenation && !num_tokens) {
    throw std::invalid_argument(
        "Must specify a number of tokens per input with a concatenation "
        "reduction.");
  }
  EmbeddingLayerConfig config(num_lookups, lookup_size, log_block_size, chunk_size, reduction,
                              num_tokens);
  // forward indexes the block by the configuration's sizes without a bounds check, so a wrong size
  // has to be refused here.
  if (block->size() != config.embeddingBlockSize()) {
    throw std::runtime_error("Embedding block does not have expected size in fromArchive.");
  }
  std::unique_ptr<Optimizer> optimizer;
  // The key is absent when the layer was saved without its optimiser. The optimiser's rows are the
  // update chunks, one per mark.
  if (archive.contains("embedding_optimizer")) {
    optimizer =
        Optimizer::fromArchive(*archive.get("embedding_optimizer"), config.numChunks(), chunk_size);
  }

  std::unique_ptr<EmbeddingLayer> layer(
      new EmbeddingLayer(config, hashing::UniversalHash(seed), std::move(block)));
  layer->_disable_sparse_parameter_updates = disable_sparse_parameter_updates;
  layer->_optimizer = std::move(optimizer);
  return layer;
}

void EmbeddingLayer::checkTokens(const VornVector& tokens) const {
  if (tokens.isDense()) {
    throw std::invalid_argument("Cannot pass dense VornVector as tokens in EmbeddingLayer.");
  }
  // Under concatenation each token has its own span of the output.
  if (_config.reduction() == EmbeddingReductionType::Concatenation &&
      tokens.len > *_config.numTokensPerInput()) {
    throw std::invalid_argument(
        "Expected at most " + std::to_string(*_config.numTokensPerInput()) +
        " tokens per input for an embedding with concatenation reduction, but "
        "received " +
        std::to_string(tokens.len) + ".");
  }
}

void EmbeddingLayer::forward(const VornVector& tokens, VornVector& output) const {
  float* out = output.activations;
  const bool concatenate = _config.reduction() == EmbeddingReductionType::Concatenation;
  // A sum or average is cleared even when its tokens are then refused; a
  // concatenation only once they are accepted, so that the spans of tokens
  // a sample lacks read 0.
  if (!concatenate) {
    std::fill_n(out, _total_embedding_dim, 0.0F);
  }
  checkTokens(tokens);
  if (concatenate) {
    std::fill_n(out, _total_embedding_dim, 0.0F);
  }
  if (output.hasGradients()) {
    std::fill_n(output.gradients, _total_embedding_dim, 0.0F);
  }

  const uint64_t num_lookups = _config.numEmbeddingLookups();
  const uint64_t lookup_size = _config.lookupSize();
  const float* block = _embedding_block->data();
  // Lookup i starts at i * lookup_size, where the tokens of a sum or average all add up. Under
  // concatenation each token moves on by num_lookups * lookup_size: with 2 lookups of 4 floats,
  // the second window of the second token starts at 4 + 8 = 12.
  for (uint64_t i = 0; i < num_lookups; i++) {
    float* dst = out + i * lookup_size;
    for (uint32_t t = 0; t < tokens.len; t++) {
      const float* window = block + windowStart(tokens.active_neurons[t], i);
      if (concatenate) {
        std::copy_n(window, lookup_size, dst);
        dst += num_lookups * lookup_size;
      } else {
        for (uint64_t k = 0; k < lookup_size; k++) {
          dst[k] += window[k];
        }
      }
    }
    // A sample without tokens averages to 0.
    if (_config.reduction() == EmbeddingReductionType::Average && tokens.len > 0) {
      float scale = 1.0F / static_cast<float>(tokens.len);
      for (uint64_t k = 0; k < lookup_size; k++) {
        dst[k] *= scale;
      }
    }
  }
}

// Adds to the gradients without clearing them, so the samples of a batch accumulate. The gradient
// array must already have the block's size.
void EmbeddingLayer::backpropagate(const VornVector& tokens, const VornVector& output) {
  checkTokens(tokens);
  if (tokens.len == 0) {
    return;
  }
  const uint64_t num_lookups = _config.numEmbeddingLookups();
  const uint64_t lookup_size = _config.lookupSize();
  const uint64_t chunk_size = _config.updateChunkSize();
  const bool concatenate = _config.reduction() == EmbeddingReductionType::Concatenation;
  // Multiplying by 1 leaves the sum's gradients exact.
  const float scale = _config.reduction() == EmbeddingReductionType::Average
                          ? 1.0F / static_cast<float>(tokens.len)
                          : 1.0F;
  float* gradients = _embedding_block_gradients.data();

  for (uint64_t i = 0; i < num_lookups; i++) {
    const float* src = output.gradients + i * lookup_size;
    for (uint32_t t = 0; t < tokens.len; t++) {
      uint64_t start = windowStart(tokens.active_neurons[t], i);
      // The last float of the window, not one past it. With chunks of 8, a window of 4 from 6 ends
      // at 9 and marks chunks 0 and 1; an unmarked chunk would be missed by the sparse update.
      uint64_t end = start + lookup_size - 1;
      for (uint64_t chunk = start / chunk_size; chunk <= end / chunk_size; chunk++) {
        _embedding_chunks_used.set(chunk);
      }
      float* dst = gradients + start;
      // Windows of different tokens can overlap or coincide, so the adds run under the locks of
      // the regions they touch.
      _locks.withLocks(start >> _lock_region_bits, end >> _lock_region_bits, [&] {
        for (uint64_t k = 0; k < lookup_size; k++) {
          dst[k] += src[k] * scale;
        }
      });
      // Moves to the same lookup in the next token's span, mirroring how forward moves dst.
      if (concatenate) {
        src += num_lookups * lookup_size;
      }
    }
  }
}

// Needs an optimiser to be set. Only the sparse path is given the chunk marks; the dense one
// leaves them for clearGradients.
void EmbeddingLayer::updateParameters(float learning_rate, uint32_t train_steps) {
  if (_disable_sparse_parameter_updates) {
    _optimizer->updateDense(*_embedding_block, _embedding_block_gradients, train_steps,
                            learning_rate);
  } else {
    _optimizer->updateSparseRows(*_embedding_block, _embedding_block_gradients,
                                 _embedding_chunks_used, train_steps,
                                 /* clear_rows= */ true, learning_rate);
  }
}

// An existing optimiser keeps its accumulated state unless it is to be replaced. The gradients are
// zeroed either way, which drops those not yet applied.
void EmbeddingLayer::initOptimizer(const std::shared_ptr<OptimizerFactory>& factory,
                                   bool replace_existing) {
  if (!_optimizer || replace_existing) {
    _optimizer = factory->makeOptimizer(_config.numChunks(), _config.updateChunkSize());
  }
  _embedding_block_gradients.assign(_embedding_block->size(), 0.0F);
}

// Counts what initOptimizer would allocate for the same arguments, so the two must test the same
// condition.
uint64_t EmbeddingLayer::trainingStepBytes(const OptimizerFactory& factory, bool replace_existing,
                                           const std::string& name) const {
  const uint64_t bytes =
      !_optimizer || replace_existing
          ? factory.stateBytes(_config.numChunks(), _config.updateChunkSize(), name)
          : 0;
  return bytes + assignBytes(_embedding_block_gradients, _embedding_block->size());
}

// Marks and gradients are cleared together: a chunk still marked would be stepped again on zero
// gradients, and under Adam leftover momentum would still move it.
void EmbeddingLayer::clearGradients() {
  std::fill(_embedding_block_gradients.begin(), _embedding_block_gradients.end(), 0.0F);
  _embedding_chunks_used.clearAll();
}

// The new layer shares this one's block and hash, so the same tokens reach the same windows and
// training either layer changes both.
std::unique_ptr<EmbeddingLayer> EmbeddingLayer::duplicateWithNewReduction(
    const std::string& reduction, std::optional<uint64_t> num_tokens_per_input) const {
  EmbeddingLayerConfig config(_config.numEmbeddingLookups(), _config.lookupSize(),
                              _config.logEmbeddingBlockSize(), _config.updateChunkSize(), reduction,
                              num_tokens_per_input);
  // A new layer draws a seed for its own block. This one takes over the
  // shared block instead, but still draws, so that every later default seed
  // is the one it would be otherwise.
  global_random::nextSeed();
  return std::unique_ptr<EmbeddingLayer>(new EmbeddingLayer(config, _hash_fn, _embedding_block));
}

void EmbeddingLayer::buildLayerSummary(std::ostream& output) const {
  output << " num_embedding_lookups=" << _config.numEmbeddingLookups()
         << ", lookup_size=" << _config.lookupSize()
         << ", log_embedding_block_size=" << _config.logEmbeddingBlockSize()
         << ", reduction=" << reductionToString(_config.reduction());
  if (_config.numTokensPerInput()) {
    output << ", num_tokens_per_input=" << *_config.numTokensPerInput();
  }
}

void EmbeddingLayer::addToArchive(ar::Map& map, const std::shared_ptr<Op>& owner,
                                  bool with_optimizer) const {
  map.set("num_lookups_per_token", ar::u64(_config.numEmbeddingLookups()));
  map.set("lookup_size", ar::u64(_config.lookupSize()));
  map.set("log_embedding_block_size", ar::u64(_config.logEmbeddingBlockSize()));
  map.set("reduction", ar::str(reductionToString(_config.reduction())));
  if (_config.numTokensPerInput()) {
    map.set("num_tokens_per_input", ar::u64(*_config.numTokensPerInput()));
  }
  map.set("update_chunk_size", ar::u64(_config.updateChunkSize()));
  map.set("hash_seed", ar::u64(_hash_fn.seed()));
  map.set("embeddings", ar::ParameterReference::make(*_embedding_block, owner));
  // Left out when not asked for or when the layer has none, and fromArchive tests for the key.
  if (with_optimizer && _optimizer) {
    map.set("embedding_optimizer", _optimizer->toArchive(owner));
  }
  map.set("disable_sparse_parameter_updates", ar::boolean(_disable_sparse_parameter_updates));
}

// The legacy body: the configuration's sizes with the output dimension and
// the block size derived from them, the hash's seed and tables, the block as
// a shared pointer (so layers that shared it share it again), the chunk
// marks, the two flags and, when the second is set, the optimiser's record.
template <class Archive>
void EmbeddingLayer::load(Archive& archive) {
  uint64_t num_lookups = 0;
  uint64_t lookup_size = 0;
  uint64_t total_embedding_dim = 0;
  uint64_t log_block_size = 0;
  uint64_t chunk_size = 0;
  uint32_t reduction = 0;
  std::optional<uint64_t> num_tokens;
  uint64_t block_size = 0;
  // The order and types of these reads are the format itself and must not change. Values go into
  // locals first, so that a failed check throws before the layer is altered.
  archive(num_lookups, lookup_size, total_embedding_dim, log_block_size, chunk_size, reduction,
          num_tokens, block_size);
  hashing::UniversalHash hash_fn = hashing::UniversalHash::readBinary(archive);
  std::shared_ptr<std::vector<float>> block;
  std::vector<bool> chunks_used;
  bool disable_sparse_parameter_updates = false;
  bool should_serialize_optimizer = false;
  archive(block, chunks_used, disable_sparse_parameter_updates, should_serialize_optimizer);
  std::optional<LegacyOptimizerState> record;
  if (should_serialize_optimizer) {
    archive(record);
    requireConsistent(record.has_value(), "optimizer state");
  }

  EmbeddingLayerConfig config(num_lookups, lookup_size, log_block_size, chunk_size,
                              reductionFromId(reduction), num_tokens);
  // The derived sizes are stored too, but only to be compared with what the configuration
  // computes.
  requireConsistent(total_embedding_dim == config.totalEmbeddingDim(), "output dimension");
  requireConsistent(block_size == config.embeddingBlockSize(), "block size");
  requireConsistent(block && block->size() == block_size, "block");
  requireConsistent(chunks_used.size() == config.numChunks(), "chunk marks");
  std::unique_ptr<Optimizer> optimizer;
  if (record) {
    // Built before the members are assigned, so that an exception here also leaves the layer as it
    // was.
    optimizer = Adam::fromOldOptimizer(std::move(*record), chunks_used.size(), chunk_size);
  }

  _config = config;
  _total_embedding_dim = total_embedding_dim;
  _hash_fn = std::move(hash_fn);
  _embedding_block = std::move(block);
  _embedding_chunks_used = BitVector(chunks_used.size());
  for (size_t chunk = 0; chunk < chunks_used.size(); chunk++) {
    if (chunks_used[chunk]) {
      _embedding_chunks_used.set(chunk);
    }
  }
  // Without an optimiser the gradient array is left for initOptimizer to size.
  if (optimizer) {
    _embedding_block_gradients.assign(block_size, 0.0F);
  }
  _optimizer = std::move(optimizer);
  _should_serialize_optimizer = should_serialize_optimizer;
  _disable_sparse_parameter_updates = disable_sparse_parameter_updates;
  // Not stored, so derived again: the default constructor's 4 bits suit windows of at most 16
  // floats.
  _lock_region_bits = lockRegionBits(lookup_size);
}

// The template's body is in this source, so each archive type that loads a layer must be
// instantiated here, or linking fails.
template void EmbeddingLayer::load<ar::BinaryInputArchive>(ar::BinaryInputArchive&);
template void EmbeddingLayer::load<ar::PortableBinaryInputArchive>(ar::PortableBinaryInputArchive&);

}  // namespace kestrin::vorn
