#pragma once

#include <cstdint>

#include "archive/Archive.h"
#include "search/tokenizers/DefaultTokenizer.h"

namespace kestrin::search {

// The settings every keyword index is built from. Copies share the
// tokenizer, which never changes.
struct IndexConfig {
  static constexpr uint64_t kDefaultShardSize = 10000000;

  // Bound on the distinct documents one query scores, per index or shard.
  uint64_t max_docs_to_score = 10000;
  // Tokens held by more than this fraction of all documents are not scored.
  float max_token_occurrence_frac = 0.2;
  float k1 = 1.2;
  float b = 0.75;
  uint64_t shard_size = kDefaultShardSize;
  TokenizerPtr tokenizer = DefaultTokenizer::make(/* stem= */ true, /* lowercase= */ true);

  ar::ArchivePtr toArchive() const;

  // Every key is required; none falls back to its default.
  static IndexConfig fromArchive(const ar::Archive& archive);
};

// Whether two configurations hold the same settings. Tokenizers are
// polymorphic, so they compare by their archive trees, which toArchive
// builds alike for equal settings.
bool sameConfig(const IndexConfig& a, const IndexConfig& b);

// Whether two configurations tokenize alike. Stored documents are found
// through their tokens, so only another tokenizer makes them unfindable; the
// other settings weigh and bound scores at query time.
bool sameTokenizer(const IndexConfig& a, const IndexConfig& b);

// A fraction outside (0, 1], NaN included, gives a cutoff above every token
// or one that converts out of range.
bool isValidOccurrenceFraction(float fraction);

// Refuses an invalid fraction with std::invalid_argument.
void validateOccurrenceFraction(float fraction);

}  // namespace kestrin::search
