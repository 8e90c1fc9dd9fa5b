/*
 * Gathers bits marked in per-thread word arrays into one shared vector. A slot gets its words at
 * its first mark; collecting moves them into the shared vector and leaves the slot zeroed and
 * unmarked, as clearing does. An unmarked slot therefore holds only zero words, which lets it
 * start again without a wipe.
 */
#include "engine/ThreadMarks.h"

#include <omp.h>

#include <algorithm>
#include <utility>

#include "utils/ParallelLoop.h"

namespace kestrin::vorn {

namespace {

// Words merged per thread of the pool; fewer are merged on the caller.
constexpr size_t kWordsPerThread = size_t{1} << 14;

}  // namespace

ThreadMarks::ThreadMarks(size_t bits) : _collected(bits) { sizeSlots(); }

void ThreadMarks::Slot::start(size_t bits) {
  // 65 bits need (65 + 63) / 64 = 2 words. A later start finds the size unchanged and writes
  // nothing.
  words.resize((bits + 63) / 64, 0);
  marked = true;
}

void ThreadMarks::sizeSlots() {
  const size_t wanted = threadSlotCount() + static_cast<size_t>(omp_get_max_threads());
  while (_slots.size() < wanted) {
    _slots.push_back(std::make_unique<Slot>());
  }
}

BitVector& ThreadMarks::collect() {
  std::vector<Slot*> marked;
  for (const auto& slot : _slots) {
    if (slot->marked) {
      marked.push_back(slot.get());
    }
  }
  if (marked.empty()) {
    return _collected;
  }
  const size_t words = _collected.wordCount();
  parallel::forEachIf(words > kWordsPerThread, words, [&](size_t w) {
    uint64_t bits = 0;
    for (Slot* slot : marked) {
      // Leaving 0 behind keeps a bit that is later cleared in the collected vector from coming
      // back at the next collect.
      bits |= std::exchange(slot->words[w], 0);
    }
    _collected.orWord(w, bits);
  });
  for (Slot* slot : marked) {
    slot->marked = false;
  }
  return _collected;
}

uint64_t ThreadMarks::allocationBytes(size_t bits, size_t threads) {
  const uint64_t slots = uint64_t{threadSlotCount()} + threads;
  // The list of slots grows by doubling.
  return (bits + 63) / 64 * sizeof(uint64_t) +
         slots * (sizeof(Slot) + 2 * sizeof(std::unique_ptr<Slot>));
}

uint64_t ThreadMarks::unallocatedBytes(size_t threads) const {
  const auto unsized = static_cast<size_t>(std::count_if(
      _slots.begin(), _slots.end(), [](const auto& slot) { return slot->words.empty(); }));
  return uint64_t{std::min(threads, unsized)} * _collected.wordCount() * sizeof(uint64_t);
}

void ThreadMarks::clearAll() {
  for (const auto& slot : _slots) {
    if (slot->marked) {
      std::fill(slot->words.begin(), slot->words.end(), 0);
      slot->marked = false;
    }
  }
  _collected.clearAll();
  // Grows the list while no `set` may run, for threads counted since the last sizing.
  sizeSlots();
}

}  // namespace kestrin::vorn
