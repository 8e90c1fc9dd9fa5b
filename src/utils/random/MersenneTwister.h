#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace kestrin::random {

// The standard's std::mt19937, draw for draw, for callers that draw millions
// of values in a row (filling a large parameter array): the whole state is
// regenerated and tempered as a block in vector lanes, and a draw is an
// inline load, where std::mt19937 regenerates and tempers one word at a time
// behind a call into the standard library.
class MersenneTwister {
 public:
  // The type std::mt19937 gives, so the distributions compute alike.
  using result_type = std::uint_fast32_t;

  // Seeded as std::mt19937(seed) is.
  explicit MersenneTwister(uint32_t seed);

  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<uint32_t>::max(); }

  result_type operator()() {
    if (_next == kStateWords) {
      refill();
    }
    return _draws[_next++];
  }

 private:
  static constexpr size_t kStateWords = 624;

  // The next kStateWords draws, from the next state.
  void refill();

  alignas(64) std::array<uint32_t, kStateWords> _state;
  alignas(64) std::array<uint32_t, kStateWords> _draws;
  size_t _next = kStateWords;
};

}  // namespace kestrin::random
