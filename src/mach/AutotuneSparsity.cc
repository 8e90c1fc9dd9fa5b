/*
 * Picks a sparsity from a table of ascending bounds, so that larger layers activate a smaller
 * share.
 */
#include "mach/AutotuneSparsity.h"

#include <array>
#include <utility>

namespace kestrin::mach {

float autotuneSparsity(uint64_t dim) {
  // (bound, sparsity): the first bound above dim decides.
  static constexpr std::array<std::pair<uint64_t, float>, 7> kTable = {{
      {450, 1.0F},
      {900, 0.2F},
      {1800, 0.1F},
      {4000, 0.05F},
      {10000, 0.02F},
      {20000, 0.01F},
      {1000000, 0.005F},
  }};
  // Bounds are exclusive: 449 gives 1.0, while 450 gives 0.2.
  for (const auto& [bound, sparsity] : kTable) {
    if (dim < bound) {
      return sparsity;
    }
  }
  // Reached from 1000000 on.
  return kTable.back().second;
}

}  // namespace kestrin::mach
