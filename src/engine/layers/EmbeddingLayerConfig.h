#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrin::vorn {

// How the embedding layer combines the windows of a sample's tokens. The
// values are stored in legacy model files.
enum class EmbeddingReductionType : uint32_t {
  Sum = 0,
  Concatenation = 1,
  Average = 2,
};

// "sum", "concat"/"concatenation" or "avg"/"average", in any letter case.
EmbeddingReductionType reductionFromString(const std::string& name);

// "sum", "concat" or "avg".
std::string reductionToString(EmbeddingReductionType reduction);

// The reduction of a stored 32-bit value, refusing one no reduction has (a
// corrupt file).
EmbeddingReductionType reductionFromId(uint32_t id);

// The validated shape of an embedding layer. Every size that would leave the
// window arithmetic out of range is refused here, where it enters: a window
// start is the top `log_embedding_block_size` bits of a 64-bit hash, so that
// must be 1 to 63, and the block is cut into chunks of `update_chunk_size`.
// A block of more than 2^40 bytes is refused before any layer allocates it.
class EmbeddingLayerConfig {
 public:
  EmbeddingLayerConfig(uint64_t num_embedding_lookups, uint64_t lookup_size,
                       uint64_t log_embedding_block_size, uint64_t update_chunk_size,
                       const std::string& reduction, std::optional<uint64_t> num_tokens_per_input);

  // Update chunks of 4 floats.
  EmbeddingLayerConfig(uint64_t num_embedding_lookups, uint64_t lookup_size,
                       uint64_t log_embedding_block_size, const std::string& reduction,
                       std::optional<uint64_t> num_tokens_per_input);

  EmbeddingLayerConfig(uint64_t num_embedding_lookups, uint64_t lookup_size,
                       uint64_t log_embedding_block_size, uint64_t update_chunk_size,
                       EmbeddingReductionType reduction,
                       std::optional<uint64_t> num_tokens_per_input);

  uint64_t numEmbeddingLookups() const { return _num_embedding_lookups; }
  uint64_t lookupSize() const { return _lookup_size; }
  uint64_t logEmbeddingBlockSize() const { return _log_embedding_block_size; }
  uint64_t updateChunkSize() const { return _update_chunk_size; }
  EmbeddingReductionType reduction() const { return _reduction; }
  const std::optional<uint64_t>& numTokensPerInput() const { return _num_tokens_per_input; }

  // Lookups × lookup size, times the tokens per input under concatenation.
  uint64_t totalEmbeddingDim() const;

  // Enough whole chunks to hold every window, which starts below
  // 2^log_embedding_block_size: one chunk more than needed when the reach of
  // the windows is a multiple of the chunk size, as saved blocks have it.
  uint64_t numChunks() const;
  uint64_t embeddingBlockSize() const { return numChunks() * _update_chunk_size; }

 private:
  uint64_t _num_embedding_lookups;
  uint64_t _lookup_size;
  uint64_t _log_embedding_block_size;
  uint64_t _update_chunk_size;
  EmbeddingReductionType _reduction;
  std::optional<uint64_t> _num_tokens_per_input;
};

}  // namespace kestrin::vorn
