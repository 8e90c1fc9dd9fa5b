/*
 * Turns the requested shape of a hashed embedding layer into a checked configuration, and
 * reductions into and out of their names and stored ids. The two overloads that take a reduction
 * by name parse it and end in the one constructor that validates, so a shape is refused there
 * before a layer allocates anything from it. The size methods then do plain arithmetic on the
 * stored values with no checks of their own, relying on what the constructor let through.
 */
#include "engine/layers/EmbeddingLayerConfig.h"

#include <stdexcept>

#include "engine/layers/EmbeddingLayer.h"
#include "utils/Ascii.h"
#include "utils/parsing/Validation.h"

namespace kestrin::vorn {

namespace {

// A window start is a 64-bit hash shifted right by 64 minus this logarithm, and the block size is
// 1 shifted left by it. At 0 the first shift, and at 64 the second, would be by the full width of
// the type, which C++ leaves undefined.
constexpr uint64_t kMaxLogBlockSize = 63;

}  // namespace

// The name is lowered first, so "Concat" matches; the error quotes it as the caller spelled it.
EmbeddingReductionType reductionFromString(const std::string& name) {
  std::string lower = ascii::toLower(name);
  if (lower == "sum") {
    return EmbeddingReductionType::Sum;
  }
  if (lower == "concat" || lower == "concatenation") {
    return EmbeddingReductionType::Concatenation;
  }
  if (lower == "avg" || lower == "average") {
    return EmbeddingReductionType::Average;
  }
  throw std::invalid_argument("Invalid embedding reduction time '" + name +
                              "', supported options are 'sum', 'average'/'avg', or "
                              "'concat'/'concatenation'");
}

// Gives the short spellings, each of which reductionFromString reads back to the same reduction.
// The throw after the switch is reached only by a value cast from outside the enumeration.
std::string reductionToString(EmbeddingReductionType reduction) {
  switch (reduction) {
    case EmbeddingReductionType::Sum:
      return "sum";
    case EmbeddingReductionType::Concatenation:
      return "concat";
    case EmbeddingReductionType::Average:
      return "avg";
  }
  throw std::logic_error("Invalid embedding reduction type.");
}

// The ids run from 0 to 2 without gaps, so one comparison with the largest finds an unknown one: 3
// is refused. A reduction added after Average would have to move this bound.
EmbeddingReductionType reductionFromId(uint32_t id) {
  if (id > static_cast<uint32_t>(EmbeddingReductionType::Average)) {
    throw std::runtime_error("Corrupt archive: unknown embedding reduction " + std::to_string(id) +
                             ".");
  }
  return static_cast<EmbeddingReductionType>(id);
}

EmbeddingLayerConfig::EmbeddingLayerConfig(uint64_t num_embedding_lookups, uint64_t lookup_size,
                                           uint64_t log_embedding_block_size,
                                           uint64_t update_chunk_size, const std::string& reduction,
                                           std::optional<uint64_t> num_tokens_per_input)
    : EmbeddingLayerConfig(num_embedding_lookups, lookup_size, log_embedding_block_size,
                           update_chunk_size, reductionFromString(reduction),
                           num_tokens_per_input) {}

EmbeddingLayerConfig::EmbeddingLayerConfig(uint64_t num_embedding_lookups, uint64_t lookup_size,
                                           uint64_t log_embedding_block_size,
                                           const std::string& reduction,
                                           std::optional<uint64_t> num_tokens_per_input)
    : EmbeddingLayerConfig(num_embedding_lookups, lookup_size, log_embedding_block_size,
                           /* update_chunk_size= */ 4, reduction, num_tokens_per_input) {}

// The order of the checks matters. The logarithm and the chunk size are checked before the block
// is sized, which shifts by the one and divides by the other, and that sizing comes last because
// it reads the finished object through *this.
EmbeddingLayerConfig::EmbeddingLayerConfig(uint64_t num_embedding_lookups, uint64_t lookup_size,
                                           uint64_t log_embedding_block_size,
                                           uint64_t update_chunk_size,
                                           EmbeddingReductionType reduction,
                                           std::optional<uint64_t> num_tokens_per_input)
    : _num_embedding_lookups(num_embedding_lookups),
      _lookup_size(lookup_size),
      _log_embedding_block_size(log_embedding_block_size),
      _update_chunk_size(update_chunk_size),
      _reduction(reduction),
      _num_tokens_per_input(num_tokens_per_input) {
  // Checked first because the tokens per input are dereferenced below under concatenation. The
  // other reductions may leave them unset.
  if (reduction == EmbeddingReductionType::Concatenation && !num_tokens_per_input) {
    throw std::invalid_argument(
        "Cannot construct embedding layer with concatenation reduction "
        "without specifying num_tokens_per_input.");
  }
  util::validateGreaterThanZero(num_embedding_lookups, "num_embedding_lookups");
  util::validateGreaterThanZero(lookup_size, "lookup_size");
  util::validateGreaterThanZero(log_embedding_block_size, "log_embedding_block_size");
  if (log_embedding_block_size > kMaxLogBlockSize) {
    throw std::invalid_argument(
        "Invalid parameter: log_embedding_block_size must be less than 64.");
  }
  util::validateGreaterThanZero(update_chunk_size, "update_chunk_size");
  if (num_tokens_per_input) {
    util::validateGreaterThanZero(*num_tokens_per_input, "num_tokens_per_input");
  }
  // The output dimension is a 32-bit op dimension; each factor is checked
  // first so that no product wraps.
  uint64_t per_token =
      uint64_t{util::checkedNarrow(num_embedding_lookups, "num_embedding_lookups")} *
      util::checkedNarrow(lookup_size, "lookup_size");
  uint64_t tokens = reduction == EmbeddingReductionType::Concatenation
                        ? util::checkedNarrow(*num_tokens_per_input, "num_tokens_per_input")
                        : 1;
  // With 8 lookups of size 16, concatenating 100 tokens gives 128 * 100 = 12,800, while a sum
  // stays at 128.
  util::checkedNarrow(util::checkedNarrow(per_token, "total_embedding_dim") * tokens,
                      "total_embedding_dim");
  // The block is allocated whole, whatever share of it the windows reach.
  util::checkedArrayBytes({EmbeddingLayer::allocationBytes(*this)}, 1, "log_embedding_block_size");
}

uint64_t EmbeddingLayerConfig::totalEmbeddingDim() const {
  uint64_t dim = _num_embedding_lookups * _lookup_size;
  if (_reduction == EmbeddingReductionType::Concatenation) {
    dim *= *_num_tokens_per_input;
  }
  return dim;
}

// The last window can start at the block size minus 1, so the windows reach lookup size minus 1
// floats past it. With a logarithm of 4, lookups of 4 and chunks of 4, the reach is 16 + 4 - 1 =
// 19 floats, giving 19 / 4 + 1 = 5 chunks, or 20 floats.
uint64_t EmbeddingLayerConfig::numChunks() const {
  uint64_t reach = (uint64_t{1} << _log_embedding_block_size) + _lookup_size - 1;
  return reach / _update_chunk_size + 1;
}

}  // namespace kestrin::vorn
