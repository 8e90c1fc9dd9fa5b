/*
 * Numbers threads from one atomic counter, each keeping its number in a thread_local; relaxed
 * order suffices for uniqueness.
 */
#include "utils/ThreadSlot.h"

#include <atomic>

namespace kestrin {

namespace {

std::atomic<uint32_t> slot_count{0};

}  // namespace

uint32_t threadSlot() {
  thread_local uint32_t slot = slot_count.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

uint32_t threadSlotCount() { return slot_count.load(std::memory_order_relaxed); }

}  // namespace kestrin
