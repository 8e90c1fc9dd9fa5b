/*
 * Folds the input into a 32-bit state four bytes at a time, then adds the leftover bytes and the
 * length before a final mix.
 */
#include "hashing/MurmurHash.h"

#include <bit>
#include <cstring>

namespace kestrin::hashing {

static_assert(std::endian::native == std::endian::little,
              "blocks are read in memory order as little-endian words");

namespace {

constexpr uint32_t kC1 = 0xcc9e2d51;
constexpr uint32_t kC2 = 0x1b873593;

inline uint32_t scramble(uint32_t k) {
  k *= kC1;
  k = std::rotl(k, 15);
  return k * kC2;
}

inline uint32_t finalMix(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

}  // namespace

uint32_t MurmurHash(const void* key, uint32_t length, uint32_t seed) {
  const auto* bytes = static_cast<const uint8_t*>(key);
  const uint32_t n_blocks = length / 4;
  uint32_t h = seed;

  for (uint32_t i = 0; i < n_blocks; i++) {
    uint32_t block;
    // Copied because key may have any alignment.
    std::memcpy(&block, bytes + 4 * i, sizeof(block));
    h ^= scramble(block);
    h = std::rotl(h, 13);
    h = h * 5 + 0xe6546b64;
  }

  const uint8_t* tail = bytes + 4 * n_blocks;
  uint32_t k = 0;
  // With length 7, bytes 6, 5 and 4 land at bits 16, 8 and 0.
  switch (length & 3) {
    case 3:
      k ^= uint32_t(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k ^= uint32_t(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k ^= tail[0];
      h ^= scramble(k);
  }

  // A tail of zero bytes scrambles to 0 and leaves h unchanged, so only the length tells it from
  // no tail.
  h ^= length;
  return finalMix(h);
}

}  // namespace kestrin::hashing
