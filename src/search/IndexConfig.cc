/*
 * Turns index settings into an archive tree and back, compares them and checks the occurrence
 * fraction. The comparisons work on the serialized trees, so a new setting must be added to
 * toArchive for sameConfig to notice it, and to fromArchive under the same key and number type.
 */
#include "search/IndexConfig.h"

#include <sstream>
#include <stdexcept>
#include <string>

#include "archive/ArchiveTree.h"

namespace kestrin::search {

ar::ArchivePtr IndexConfig::toArchive() const {
  auto map = ar::Map::make();
  map->set("max_docs_to_score", ar::u64(max_docs_to_score));
  map->set("max_token_occurrence_frac", ar::f32(max_token_occurrence_frac));
  map->set("k1", ar::f32(k1));
  map->set("b", ar::f32(b));
  map->set("shard_size", ar::u64(shard_size));
  map->set("tokenizer", tokenizer->toArchive());
  return map;
}

IndexConfig IndexConfig::fromArchive(const ar::Archive& archive) {
  IndexConfig config;
  config.max_docs_to_score = archive.getAs<uint64_t>("max_docs_to_score");
  config.max_token_occurrence_frac = archive.getAs<float>("max_token_occurrence_frac");
  config.k1 = archive.getAs<float>("k1");
  config.b = archive.getAs<float>("b");
  config.shard_size = archive.getAs<uint64_t>("shard_size");
  config.tokenizer = Tokenizer::fromArchive(*archive.get("tokenizer"));
  return config;
}

namespace {

// The string holds binary data and serves only for comparison.
std::string archiveBytes(const ar::ArchivePtr& archive) {
  std::ostringstream bytes;
  ar::serialize(archive, bytes);
  return bytes.str();
}

}  // namespace

bool sameConfig(const IndexConfig& a, const IndexConfig& b) {
  return archiveBytes(a.toArchive()) == archiveBytes(b.toArchive());
}

// Changing k1 from 1.2 to 1.5 makes sameConfig false but leaves this true.
bool sameTokenizer(const IndexConfig& a, const IndexConfig& b) {
  return archiveBytes(a.tokenizer->toArchive()) == archiveBytes(b.tokenizer->toArchive());
}

// NaN fails both comparisons and needs no test of its own; 1 passes, 0 does not.
bool isValidOccurrenceFraction(float fraction) { return fraction > 0 && fraction <= 1; }

void validateOccurrenceFraction(float fraction) {
  if (!isValidOccurrenceFraction(fraction)) {
    throw std::invalid_argument(
        "Invalid parameter: max_token_occurrence_frac must be greater than 0 and at most 1, "
        "found " +
        std::to_string(fraction) + ".");
  }
}

}  // namespace kestrin::search
