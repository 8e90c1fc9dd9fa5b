/*
 * Guards the hash tables' array accesses and allocations against hashes outside the range, counts
 * vectors that are too short and sizes that cannot exist. The hash checks throw before a caller
 * touches a bucket and name the offending position. The two size helpers share one overflow test:
 * entryCount reports failure as an empty optional, and tableEntries turns that into an exception.
 * No state is kept between calls.
 */
#include "hashtable/TableChecks.h"

#include <algorithm>
#include <limits>

namespace kestrin::hashtable {

namespace {

// Below this many hashes a scan is cheaper than waking the thread pool.
constexpr uint64_t kParallelScanThreshold = 1 << 16;

// Comparing this one maximum with the range tests all hashes at once. Each thread keeps its own
// maximum and the reduction merges them. An empty array gives 0.
uint32_t largestHash(const uint32_t* hashes, uint64_t count) {
  uint32_t largest = 0;
#pragma omp parallel for schedule(static) \
    reduction(max                         \
              : largest) if (count >= kParallelScanThreshold)
  for (uint64_t i = 0; i < count; i++) {
    largest = std::max(largest, hashes[i]);
  }
  return largest;
}

// `where` says which hash it was, as "in table 3".
std::invalid_argument rangeError(uint32_t hash, const std::string& where, uint64_t range) {
  return std::invalid_argument("Invalid hash " + std::to_string(hash) + " " + where +
                               ": hashes must be below the table range " + std::to_string(range) +
                               ".");
}

}  // namespace

void checkInsertHashes(const uint32_t* hashes, uint64_t num_items, uint64_t num_tables,
                       uint64_t range, bool by_table) {
  uint64_t count = num_items * num_tables;
  // The count is tested first because largestHash gives 0 for no hashes. With a range of 0 that
  // would count as a failure, and the search below would dereference the end.
  if (count == 0 || largestHash(hashes, count) < range) {
    return;
  }
  const uint32_t* bad =
      std::find_if(hashes, hashes + count, [range](uint32_t hash) { return hash >= range; });
  uint64_t position = bad - hashes;
  // Undoes the layout. With 3 tables, position 7 item by item is item 2 in table 1; by table with
  // 4 items, it is item 3 in table 1.
  uint64_t item = by_table ? position % num_items : position / num_tables;
  uint64_t table = by_table ? position / num_items : position % num_tables;
  throw rangeError(*bad, "for item " + std::to_string(item) + " in table " + std::to_string(table),
                   range);
}

void checkQueryHashes(const uint32_t* hashes, uint64_t num_tables, uint64_t range) {
  for (uint64_t table = 0; table < num_tables; table++) {
    if (hashes[table] >= range) {
      throw rangeError(hashes[table], "in table " + std::to_string(table), range);
    }
  }
}

void checkCountsCover(uint64_t labels_needed, size_t num_counts) {
  if (labels_needed > num_counts) {
    throw std::out_of_range("Hash table holds label " + std::to_string(labels_needed - 1) +
                            ", but only " + std::to_string(num_counts) + " counts were given.");
  }
}

std::optional<uint64_t> entryCount(uint64_t a, uint64_t b) {
  uint64_t product;
  // Dividing the limit keeps the byte size from overflowing as well. With a 64-bit size_t, 2^32 x
  // 2^30 fits as a product but is refused, since 2^62 entries of 4 bytes need 2^64 bytes.
  if (__builtin_mul_overflow(a, b, &product) ||
      product > std::numeric_limits<size_t>::max() / sizeof(uint32_t)) {
    return std::nullopt;
  }
  return product;
}

uint64_t tableEntries(uint64_t a, uint64_t b) {
  std::optional<uint64_t> product = entryCount(a, b);
  if (!product) {
    throw std::length_error("Hash table of " + std::to_string(a) + " x " + std::to_string(b) +
                            " entries is too large.");
  }
  return *product;
}

std::runtime_error corruptTable(const char* table, const std::string& detail) {
  return std::runtime_error(std::string("Corrupt ") + table + ": " + detail);
}

}  // namespace kestrin::hashtable
