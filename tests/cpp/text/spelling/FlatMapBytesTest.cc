/*
 * Checks a computed reservation size against the bytes a flat map really requests. A map with the
 * same key, value, hash and equality types gets a counting allocator, reserves room, and its
 * running total is compared with the formula for a range of counts.
 */
#include "text/spelling/FlatMapBytes.h"

#include <gtest/gtest.h>
#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <memory>

#include "text/spelling/SymSpell.h"
#include "text/spelling/deletes/DeleteStaging.h"

namespace kestrin {
namespace {

// Adds up the bytes a container allocates.
template <class T>
struct CountingAllocator {
  using value_type = T;

  explicit CountingAllocator(uint64_t* total) : bytes(total) {}
  // The map rebinds its allocator to internal types, so each converted copy must keep pointing at
  // the one shared total.
  template <class U>
  CountingAllocator(const CountingAllocator<U>& other) : bytes(other.bytes) {}

  T* allocate(size_t n) {
    *bytes += n * sizeof(T);
    return std::allocator<T>().allocate(n);
  }
  // Freed bytes are not taken off, so a table that was replaced on the way would still show in the
  // total.
  void deallocate(T* pointer, size_t n) { std::allocator<T>().deallocate(pointer, n); }

  template <class U>
  bool operator==(const CountingAllocator<U>& other) const {
    return bytes == other.bytes;
  }

  uint64_t* bytes;
};

template <class Map>
using Counted = boost::unordered_flat_map<typename Map::key_type, typename Map::mapped_type,
                                          typename Map::hasher, typename Map::key_equal,
                                          CountingAllocator<typename Map::value_type>>;

// What a reservation allocates, measured on the map itself.
template <class Map>
uint64_t measuredReservation(uint64_t count) {
  uint64_t bytes = 0;
  Counted<Map> map(CountingAllocator<typename Map::value_type>{&bytes});
  map.reserve(count);
  return bytes;
}

template <class Map>
void expectMeasured() {
  // Neighbouring small counts such as 13 to 16 reveal a step in the table size that the formula
  // places one element too early or late.
  for (uint64_t count : {0, 1, 2, 13, 14, 15, 16, 100, 1000, 82765, 1 << 20}) {
    const uint64_t measured = measuredReservation<Map>(count);
    const uint64_t computed = reservedFlatMapBytes<Map>(count);
    EXPECT_EQ(computed, measured) << count << " elements";
  }
}

TEST(FlatMapBytes, MatchesWhatTheReservationAllocates) {
  expectMeasured<SymSpell::WordCounts>();
  expectMeasured<DeleteStaging::Entries>();
}

}  // namespace
}  // namespace kestrin
