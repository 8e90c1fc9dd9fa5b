/*
 * Turns token strings into 32-bit hash features and derives longer feature lists from them.
 * Strings are read only by the seeded hashing step; n-grams and pairs fold existing hashes
 * together with combineHashes. No state is kept between calls, so a result depends on the
 * arguments alone. Pair lists grow with the square of the input, so their byte size is checked
 * before memory is reserved.
 */
#include "dataset/TokenHashing.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "hashing/HashCombine.h"
#include "hashing/MurmurHash.h"
#include "utils/parsing/Validation.h"

namespace kestrin::dataset {

using hashing::combineHashes;

std::vector<uint32_t> hashTokens(const std::vector<std::string>& tokens) {
  std::vector<uint32_t> hashes;
  hashes.reserve(tokens.size());
  for (const std::string& token : tokens) {
    hashes.push_back(
        hashing::MurmurHash(token.data(), static_cast<uint32_t>(token.size()), kTokenHashSeed));
  }
  return hashes;
}

// For 4 tokens and n = 3 there are 2 windows, so the result holds 6 entries: the 4 unigrams, then
// the windows starting at 0 and 1. The loop reads and appends to the same vector, but start + k
// stays within the unigrams, so an appended hash never feeds a later window.
std::vector<uint32_t> ngrams(std::vector<uint32_t> tokens, uint32_t n) {
  if (n < 2 || tokens.size() < n) {
    return tokens;
  }
  size_t n_unigrams = tokens.size();
  size_t n_windows = n_unigrams - n + 1;
  tokens.reserve(n_unigrams + n_windows);
  for (size_t start = 0; start < n_windows; start++) {
    uint32_t hash = tokens[start];
    for (size_t k = 1; k < n; k++) {
      hash = combineHashes(hash, tokens[start + k]);
    }
    tokens.push_back(hash);
  }
  return tokens;
}

uint64_t pairgramsBytes(uint32_t count) {
  // Widened to 64 bits before multiplying, since 65536 * 65537 no longer fits in 32. Three values
  // give 3 * 4 / 2 = 6 pairs, or 24 bytes.
  return uint64_t{count} * (uint64_t{count} + 1) / 2 * sizeof(uint32_t);
}

uint64_t offsetPairgramsBytes(uint32_t count) {
  if (count == 0) {
    return 0;
  }
  return (uint64_t{count} + uint64_t{count} * (count - 1) / 2) * sizeof(uint32_t);
}

std::vector<uint32_t> pairgrams(const uint32_t* values, uint32_t count) {
  const uint64_t num_pairs = uint64_t{count} * (uint64_t{count} + 1) / 2;
  util::checkedArrayBytes({pairgramsBytes(count)}, 1, "pairgrams");
  std::vector<uint32_t> pairs;
  pairs.reserve(num_pairs);
  for (uint32_t i = 0; i < count; i++) {
    for (uint32_t j = 0; j <= i; j++) {
      pairs.push_back(combineHashes(values[j], values[i]));
    }
  }
  return pairs;
}

std::vector<uint32_t> offsetPairgrams(const uint32_t* values, uint32_t count, uint32_t offset) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  if (offset == kMax) {
    throw std::invalid_argument("Invalid parameter: offset must be less than " +
                                std::to_string(kMax) + ".");
  }
  if (count == 0) {
    return {};
  }
  // The remainder is at most pair_range - 1, so adding offset cannot wrap: an offset of 4294967290
  // leaves a range of 5 and pair ids up to 4294967294.
  const uint32_t pair_range = kMax - offset;
  const uint64_t num_pairs = uint64_t{count} + uint64_t{count} * (count - 1) / 2;
  util::checkedArrayBytes({offsetPairgramsBytes(count)}, 1, "pairgrams");
  // Reserved before the values go in, so that the list is allocated once.
  std::vector<uint32_t> pairs;
  pairs.reserve(num_pairs);
  // The values go in unshifted, so pair ids stay apart from them only when the caller keeps every
  // value below offset.
  pairs.assign(values, values + count);
  for (uint32_t i = 1; i < count; i++) {
    for (uint32_t j = 0; j < i; j++) {
      pairs.push_back(offset + combineHashes(values[j], values[i]) % pair_range);
    }
  }
  return pairs;
}

void modInPlace(std::vector<uint32_t>& values, uint32_t dim) {
  util::validateGreaterThanZero(dim, "dim");
  for (uint32_t& value : values) {
    value %= dim;
  }
}

std::unordered_map<uint32_t, std::string> buildUnigramHashToWordMap(
    const std::vector<std::string>& words) {
  std::vector<uint32_t> hashes = hashTokens(words);
  std::unordered_map<uint32_t, std::string> map;
  map.reserve(words.size());
  for (size_t i = 0; i < words.size(); i++) {
    map.insert_or_assign(hashes[i], words[i]);
  }
  return map;
}

std::vector<std::pair<uint32_t, float>> countIndices(std::vector<uint32_t>& indices) {
  std::sort(indices.begin(), indices.end());
  std::vector<std::pair<uint32_t, float>> counts;
  // Sorting made equal indices adjacent, so each pass consumes one run: {7, 3, 7} becomes {3, 7,
  // 7} and yields (3, 1) and (7, 2).
  for (size_t start = 0; start < indices.size();) {
    size_t end = start + 1;
    while (end < indices.size() && indices[end] == indices[start]) {
      end++;
    }
    counts.emplace_back(indices[start], static_cast<float>(end - start));
    start = end;
  }
  return counts;
}

}  // namespace kestrin::dataset
