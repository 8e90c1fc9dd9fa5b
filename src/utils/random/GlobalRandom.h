#pragma once

#include <cstdint>

namespace kestrin {

// Restarts the process-wide generator, making every default seed drawn after
// this call reproducible.
void set_seed(uint32_t seed);

namespace global_random {

// The next draw of the process-wide MT19937, which is seeded from the clock
// when the library loads. Source of every seed a caller does not give.
uint32_t nextSeed();

}  // namespace global_random
}  // namespace kestrin
