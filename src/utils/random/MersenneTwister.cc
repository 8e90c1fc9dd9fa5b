#include "utils/random/MersenneTwister.h"

namespace kestrin::random {

namespace {

constexpr size_t kShift = 397;

// A new state word from the upper bit of one word, the lower bits of the
// next and the word kShift on.
uint32_t twisted(uint32_t upper, uint32_t lower, uint32_t shifted) {
  uint32_t joined = (upper & 0x80000000U) | (lower & 0x7fffffffU);
  return shifted ^ (joined >> 1) ^ ((0U - (joined & 1U)) & 0x9908b0dfU);
}

uint32_t tempered(uint32_t word) {
  word ^= word >> 11;
  word ^= (word << 7) & 0x9d2c5680U;
  word ^= (word << 15) & 0xefc60000U;
  return word ^ (word >> 18);
}

}  // namespace

MersenneTwister::MersenneTwister(uint32_t seed) {
  _state[0] = seed;
  for (uint32_t i = 1; i < kStateWords; i++) {
    _state[i] = 1812433253U * (_state[i - 1] ^ (_state[i - 1] >> 30)) + i;
  }
}

void MersenneTwister::refill() {
  uint32_t* state = _state.data();
  // Words below kStateWords - kShift read only words not yet renewed; the
  // rest read words renewed at least that many places back, further than
  // any vector reaches.
#pragma omp simd
  for (size_t i = 0; i < kStateWords - kShift; i++) {
    state[i] = twisted(state[i], state[i + 1], state[i + kShift]);
  }
#pragma omp simd safelen(kStateWords - kShift)
  for (size_t i = kStateWords - kShift; i < kStateWords - 1; i++) {
    state[i] = twisted(state[i], state[i + 1], state[i + kShift - kStateWords]);
  }
  state[kStateWords - 1] = twisted(state[kStateWords - 1], state[0], state[kShift - 1]);
#pragma omp simd
  for (size_t i = 0; i < kStateWords; i++) {
    _draws[i] = tempered(state[i]);
  }
  _next = 0;
}

}  // namespace kestrin::random
