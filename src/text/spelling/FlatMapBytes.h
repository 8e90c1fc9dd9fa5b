#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace kestrin {

// What reserving an empty boost flat map for `count` elements allocates,
// computed without allocating, so that a reservation the machine cannot give
// is refused before it is asked for. The map rounds count / its maximum load
// factor up to a power of two (at least 2) of groups of kFlatMapGroupSlots
// slots, each group behind kFlatMapGroupBytes of metadata, one slot left out
// for its sentinel, in a buffer of whole elements. The tests measure this
// against what the map allocates.
constexpr uint64_t kFlatMapGroupSlots = 15;
constexpr uint64_t kFlatMapGroupBytes = 16;

template <class Map>
uint64_t reservedFlatMapBytes(uint64_t count) {
  if (count == 0) {
    return 0;
  }
  const auto slots = static_cast<uint64_t>(std::ceil(float(count) / Map().max_load_factor()));
  const uint64_t groups = std::bit_ceil(std::max<uint64_t>(slots / kFlatMapGroupSlots + 1, 2));
  // Elements and groups share one buffer of whole elements, with room to
  // align the groups.
  const uint64_t element = sizeof(typename Map::value_type);
  const uint64_t bytes =
      element * (groups * kFlatMapGroupSlots - 1) + kFlatMapGroupBytes * (groups + 1) - 1;
  return (bytes + element - 1) / element * element;
}

}  // namespace kestrin
