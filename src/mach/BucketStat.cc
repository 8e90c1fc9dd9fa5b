/*
 * Orders bucket records by votes and score, or by load with that order as the tie-break.
 */
#include "mach/BucketStat.h"

namespace kestrin::mach {

bool scoreOrder(const BucketStat& a, const BucketStat& b) {
  if (a.count != b.count) {
    return a.count > b.count;
  }
  return a.score > b.score;
}

bool loadOrder(const BucketStat& a, uint64_t size_a, const BucketStat& b, uint64_t size_b,
               uint32_t approx, bool load_balancing) {
  // With approx 10, sizes 3 and 8 compare by score, but 3 and 12 by size, which puts the lighter
  // first.
  if (load_balancing && size_a < approx && size_b < approx) {
    return scoreOrder(a, b);
  }
  if (size_a != size_b) {
    return size_a < size_b;
  }
  return scoreOrder(a, b);
}

}  // namespace kestrin::mach
