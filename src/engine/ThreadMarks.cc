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
      bits |= std::exchange(slot->words[w], 0);
    }
    _collected.orWord(w, bits);
  });
  for (Slot* slot : marked) {
    slot->marked = false;
  }
  return _collected;
}

void ThreadMarks::clearAll() {
  for (const auto& slot : _slots) {
    if (slot->marked) {
      std::fill(slot->words.begin(), slot->words.end(), 0);
      slot->marked = false;
    }
  }
  _collected.clearAll();
  sizeSlots();
}

}  // namespace kestrin::vorn
