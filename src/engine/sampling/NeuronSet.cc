/*
 * Sizes, grows and refills the hash table behind NeuronSet, and handles the inserts that its
 * inline fast path hands over. Members live in an insertion-ordered array, and the slots serve
 * only to find repeats.
 */
#include "engine/sampling/NeuronSet.h"

#include <algorithm>
#include <bit>

namespace kestrin::vorn {

namespace {

constexpr size_t kMinSlots = 16;

}  // namespace

NeuronSet::NeuronSet(size_t expected) {
  // For 10 expected members, 22 rounds up to 32 slots, which take 16 members before growing.
  rebuild(std::bit_ceil(std::max(kMinSlots, 2 * expected + 2)));
}

uint64_t NeuronSet::allocationBytes(size_t expected) {
  // The slots, and the members in half as many.
  const uint64_t slots = std::bit_ceil(std::max(kMinSlots, 2 * expected + 2));
  return (slots + slots / 2) * sizeof(uint32_t);
}

bool NeuronSet::insertRarely(uint32_t id) {
  // Growing comes first because the marker id below also needs a free place in _ids.
  if (_size == _grow_at) {
    rebuild(2 * (_mask + 1));
  }
  if (id != kEmpty) {
    return insert(id);
  }
  if (_holds_empty_marker) {
    return false;
  }
  _holds_empty_marker = true;
  _ids[_size++] = kEmpty;
  return true;
}

void NeuronSet::rebuild(size_t slots) {
  auto ids = std::make_unique_for_overwrite<uint32_t[]>(slots / 2);
  std::copy_n(_ids.get(), _size, ids.get());
  _ids = std::move(ids);
  _slots = std::make_unique_for_overwrite<uint32_t[]>(slots);
  std::fill_n(_slots.get(), slots, kEmpty);
  // Half the slots stay free, which keeps probes short and ends every one.
  _grow_at = slots / 2;
  _mask = slots - 1;
  // Leaves the top log2(slots) bits of the 64-bit product: 32 slots give a shift of 59 and homes 0
  // .. 31.
  _shift = 64 - static_cast<uint32_t>(std::countr_zero(slots));
  for (size_t i = 0; i < _size; i++) {
    if (_ids[i] == kEmpty) {
      continue;
    }
    size_t slot = home(_ids[i]);
    while (_slots[slot] != kEmpty) {
      slot = (slot + 1) & _mask;
    }
    _slots[slot] = _ids[i];
  }
}

}  // namespace kestrin::vorn
