#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Token hashing shared by the tokenizers, text encoders, blocks and
// transformations. Trained models depend on the feature indices these
// produce, so the seed, the mixing and the orders are fixed.
namespace kestrin::dataset {

// The seed with which every token string is hashed.
inline constexpr uint32_t kTokenHashSeed = 341;

// MurmurHash3 of each token's bytes, same order; no modulus.
std::vector<uint32_t> hashTokens(const std::vector<std::string>& tokens);

// Appends to the unigrams the hash of every window of exactly n tokens, by
// window start. With n < 2, or fewer than n tokens, the list comes back as is.
std::vector<uint32_t> ngrams(std::vector<uint32_t> tokens, uint32_t n);

// Every pair (j, i) with j <= i, self-pairs included, ordered by i then j.
// A list the machine cannot hold is refused naming "pairgrams".
std::vector<uint32_t> pairgrams(const uint32_t* values, uint32_t count);

// What pairgrams of `count` values allocates: the memory check's count.
uint64_t pairgramsBytes(uint32_t count);

// The values themselves, then every pair j < i ordered by i then j, shifted to
// [offset, 2^32 - 1) so that pair ids never collide with ids below offset.
// Refuses an offset of 2^32 - 1, which leaves no room for pairs.
std::vector<uint32_t> offsetPairgrams(const uint32_t* values, uint32_t count, uint32_t offset);

// What offsetPairgrams of `count` values allocates: the memory check's count.
uint64_t offsetPairgramsBytes(uint32_t count);

// Refuses a dim of 0.
void modInPlace(std::vector<uint32_t>& values, uint32_t dim);

// Each word's token hash mapped to the word; of words sharing a hash, the
// last one wins.
std::unordered_map<uint32_t, std::string> buildUnigramHashToWordMap(
    const std::vector<std::string>& words);

// Sorts the indices in place and returns one (index, count) pair per distinct
// index, ascending.
std::vector<std::pair<uint32_t, float>> countIndices(std::vector<uint32_t>& indices);

}  // namespace kestrin::dataset
