/*
 * Converts a RobeZ op to a dictionary and back. The dictionary holds the settings of the embedding
 * layer, its hash seed and a copy of the embedding block. Reading builds a new op from the
 * settings first, then overwrites that op's block with the stored values.
 */
#include "python/dictionaries/RobeZOpConverter.h"

#include <pybind11/stl.h>

#include <algorithm>

#include "engine/ops/parameterized/RobeZ.h"
#include "python/common/NumpyCopies.h"

namespace py = pybind11;

namespace kestrin::vorn::python {

std::optional<py::dict> RobeZOpConverter::toParams(const OpPtr& op) const {
  auto robez = std::dynamic_pointer_cast<RobeZ>(op);
  if (!robez) {
    return std::nullopt;
  }
  const EmbeddingLayer& kernel = robez->kernel();
  const EmbeddingLayerConfig& config = kernel.config();
  const std::vector<float>& block = kernel.embeddingBlock();
  py::dict params;
  params["type"] = opType();
  params["num_embedding_lookups"] = config.numEmbeddingLookups();
  params["lookup_size"] = config.lookupSize();
  params["log_embedding_block_size"] = config.logEmbeddingBlockSize();
  params["reduction"] = reductionToString(config.reduction());
  params["num_tokens_per_input"] = config.numTokensPerInput();
  params["update_chunk_size"] = config.updateChunkSize();
  params["hash_seed"] = kernel.hashSeed();
  params["embedding_block"] = copyToNumpy(block.data(), {block.size()});
  return params;
}

std::pair<OpPtr, ApplyFunc> RobeZOpConverter::fromParams(const py::dict& params) const {
  auto num_embedding_lookups = params["num_embedding_lookups"].cast<uint64_t>();
  auto lookup_size = params["lookup_size"].cast<uint64_t>();
  auto log_embedding_block_size = params["log_embedding_block_size"].cast<uint64_t>();
  auto reduction = params["reduction"].cast<std::string>();
  // None in Python becomes an empty optional here, so an unset token count survives the round
  // trip.
  auto num_tokens_per_input = params["num_tokens_per_input"].cast<std::optional<uint64_t>>();
  auto update_chunk_size = params["update_chunk_size"].cast<uint64_t>();
  auto hash_seed = params["hash_seed"].cast<uint32_t>();
  FloatArray embedding_block = toFloatArray(params["embedding_block"]);

  // The stored seed goes to the new op because the hash decides which part of the block a token
  // reads; with another seed the copied values would serve the wrong tokens.
  auto robez = RobeZ::make(num_embedding_lookups, lookup_size, log_embedding_block_size, reduction,
                           num_tokens_per_input, update_chunk_size, hash_seed);
  std::vector<float>& block = robez->kernel().embeddingBlock();
  // The expected size comes from the block the op just made, so settings that do not fit the
  // stored array fail here, and copy_n below reads exactly as many values as the array has.
  if (!hasShape(embedding_block, {block.size()})) {
    throw std::invalid_argument("Expected embedding block to be 1D array of size " +
                                std::to_string(block.size()) + ".");
  }
  std::copy_n(embedding_block.data(), block.size(), block.begin());
  return {robez, getUnaryApplyFunc<RobeZ>()};
}

}  // namespace kestrin::vorn::python
