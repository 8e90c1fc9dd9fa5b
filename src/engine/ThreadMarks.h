#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/BitVector.h"
#include "utils/ThreadSlot.h"

namespace kestrin::vorn {

// Bits that the samples of a batch mark from many threads at once, read
// between batches as one BitVector. Marking a shared vector makes every
// core's first mark of a bit an atomic read-modify-write on a cache line the
// other cores are marking too; here each thread marks words of its own
// instead, and `collect` ORs them together. A thread first seen during a
// batch (one the marks were not sized for) marks the shared vector
// atomically, so no mark is ever lost.
class ThreadMarks {
 public:
  ThreadMarks() = default;

  // `bits` clear bits.
  explicit ThreadMarks(size_t bits);

  size_t size() const { return _collected.size(); }

  // Safe to call from many threads at once.
  void set(size_t i) {
    const uint32_t slot = threadSlot();
    if (slot >= _slots.size()) {
      _collected.set(i);
      return;
    }
    Slot& own = *_slots[slot];
    if (!own.marked) {
      own.start(_collected.size());
    }
    own.words[i / 64] |= uint64_t{1} << (i % 64);
  }

  // Every bit marked since the last clear, in one vector, whose clears and
  // sets then act on the marks too. Must not overlap `set`.
  BitVector& collect();

  // Clears every mark. Must not overlap other calls.
  void clearAll();

  // The bytes a ThreadMarks of `bits` allocates when made, with `threads`
  // threads still to come: the collected bits and an empty slot for each
  // thread seen and to come.
  static uint64_t allocationBytes(size_t bits, size_t threads);

  // The bytes the first marks of `threads` threads allocate: the words of
  // a slot each, for slots that hold none yet.
  uint64_t unallocatedBytes(size_t threads) const;

 private:
  struct alignas(64) Slot {
    std::vector<uint64_t> words;
    bool marked = false;

    // Words for `bits`, allocated on the thread's first mark.
    void start(size_t bits);
  };

  // One slot per thread seen so far, and some for threads still to come.
  void sizeSlots();

  std::vector<std::unique_ptr<Slot>> _slots;
  BitVector _collected;
};

}  // namespace kestrin::vorn
