#pragma once

#include <cstdint>

namespace kestrin::mach {

// What one document's rows say of one bucket while the document is
// introduced: in how many of its rows' bucket lists (and random draws) the
// bucket occurs, and its summed activation over them.
struct BucketStat {
  uint32_t bucket = 0;
  uint32_t count = 0;
  float score = 0;
};

// Higher count first; equal counts, higher score first.
bool scoreOrder(const BucketStat& a, const BucketStat& b);

// Orders buckets by their current load in the index (`size_a`, `size_b`
// documents) against the expected load `approx`: with load balancing every
// bucket below it comes first, by score order, and the others follow by
// size; without, by size. Equal sizes fall back to score order.
bool loadOrder(const BucketStat& a, uint64_t size_a, const BucketStat& b, uint64_t size_b,
               uint32_t approx, bool load_balancing);

}  // namespace kestrin::mach
