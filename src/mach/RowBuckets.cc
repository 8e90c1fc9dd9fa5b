/*
 * Turns one output row into (activation, bucket) pairs, either its k best or all its entries in
 * stored order.
 */
#include "mach/RowBuckets.h"

namespace kestrin::mach {

RowBuckets rowBuckets(const VornVector& scores, std::optional<uint32_t> k) {
  RowBuckets buckets;
  if (k) {
    auto top = scores.topKNeurons(*k);
    while (!top.empty()) {
      buckets.push_back(top.top());
      top.pop();
    }
    return buckets;
  }
  buckets.reserve(scores.len);
  for (uint32_t i = 0; i < scores.len; i++) {
    // A dense row is indexed by position, so the position itself is the bucket.
    buckets.emplace_back(scores.activations[i], scores.isDense() ? i : scores.active_neurons[i]);
  }
  return buckets;
}

}  // namespace kestrin::mach
