#include "hashing/Densification.h"

#include <bit>

namespace kestrin::hashing {

namespace {

constexpr uint32_t kMaxProbes = 100;

// Fills the empty bins among window[first, last) from probes into
// window[0, 2^log_size). Bins filled earlier count as values for later probes.
void fillFromProbes(uint32_t* window, uint32_t first, uint32_t last, uint32_t log_size) {
  for (uint32_t i = first; i < last; i++) {
    if (window[i] != kEmptyBin) {
      continue;
    }
    uint32_t value = 0;
    for (uint32_t attempt = 1; attempt <= kMaxProbes; attempt++) {
      uint32_t probe = i * 25803449u + attempt * 92821u;
      uint32_t position = log_size == 0 ? 0 : probe >> (32 - log_size);
      if (window[position] != kEmptyBin) {
        value = window[position];
        break;
      }
    }
    window[i] = value;
  }
}

}  // namespace

void densifyHashes(uint32_t* bins, uint32_t n) {
  if (n == 0) {
    return;
  }
  uint32_t log_size = std::bit_width(n) - 1;
  uint32_t size = uint32_t(1) << log_size;
  fillFromProbes(bins, 0, size, log_size);
  // The bins past the largest power of two are filled within the window of
  // the last `size` bins, which overlaps the first pass's bins.
  if (n > size) {
    fillFromProbes(bins + (n - size), 2 * size - n, size, log_size);
  }
}

}  // namespace kestrin::hashing
