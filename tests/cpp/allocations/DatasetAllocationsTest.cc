// The memory checks of the block pipeline, each held to what its work
// allocates.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "allocations/AllocationTable.h"
#include "dataset/TokenHashing.h"
#include "dataset/blocks/history/CountMinSketch.h"
#include "dataset/blocks/history/QuantityHistoryTracker.h"
#include "dataset/vectors/SegmentedDenseFeatureVector.h"

namespace kestrin::dataset {
namespace dataset_allocations {

std::vector<uint32_t> countingIds(uint32_t count) {
  std::vector<uint32_t> ids(count);
  for (uint32_t i = 0; i < count; i++) {
    // Spreads the ids out and keeps them distinct: the largest, 1999 * 7919 = 15830081, is far
    // below 2^32, so no product wraps.
    ids[i] = i * 7919;
  }
  return ids;
}

TEST(DatasetAllocations, ChecksCountWhatTheirWorkAllocates) {
  const auto ids = countingIds(2000);

  // Given its first 100000 values outside the measured call, so that the row below measures a
  // second segment being added to a vector that already holds data.
  SegmentedDenseFeatureVector filled(false);
  filled.addFeatureSegment(100000);
  for (int i = 0; i < 100000; i++) {
    filled.addDenseFeatureToSegment(1);
  }

  // Forty characters exceed the inline buffer of the common std::string implementations, so a copy
  // of this key takes heap memory, while the one-character "k" takes none.
  const std::string long_key(40, 'k');
  const QuantityHistoryTracker tracker(0, 1 << 20, TrackingGranularity::Daily, 2, 16);

  // The counts are worked out while this list is built, before any callable runs. The callables
  // that capture hold the locals above by reference, so these must outlive the call.
  testing::expectCountsHold({
      {"pairgrams, 2000 values", pairgramsBytes(2000), [&] { pairgrams(ids.data(), 2000); }},
      {"pairgrams with an offset, 2000 values", offsetPairgramsBytes(2000),
       [&] { offsetPairgrams(ids.data(), 2000, 1000); }},
      {"dim, a segment of 2^20 after 100000 values", filled.segmentBytes(1 << 20),
       [&] { filled.addFeatureSegment(1 << 20); }},
      {"rows * range, 4 x 2^20 counters", CountMinSketch::bytes(4, 1 << 20),
       [] { CountMinSketch(4, 1 << 20); }},
      {"rows * range, 2^20 rows of one counter", CountMinSketch::bytes(1 << 20, 1),
       [] { CountMinSketch(1 << 20, 1); }},
      {"history_length, 2^20 windows of a short key",
       QuantityHistoryTracker::historyBytes(1 << 20, 1),
       [&] { tracker.history("k", 86400 * 100); }},
      {"history_length, 2^20 windows of a long key",
       QuantityHistoryTracker::historyBytes(1 << 20, long_key.size()),
       [&] { tracker.history(long_key, 86400 * 100); }},
  });
}

}  // namespace dataset_allocations
}  // namespace kestrin::dataset
