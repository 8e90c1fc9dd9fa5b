#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kestrin::vorn {

// The distinct neuron ids one query of a neuron index gathers, in the order
// they were first inserted. Each query makes its own and frees it when it
// returns, so no thread keeps memory after a query, and the memory follows
// the number of members, never the size of the ids: a label near 2^32 costs
// what a label 0 costs. Membership is an open-addressing table kept at most
// half full.
class NeuronSet {
 public:
  // Room for `expected` members before the table first grows.
  explicit NeuronSet(size_t expected);

  // What a set made for `expected` members allocates while it holds no
  // more.
  static uint64_t allocationBytes(size_t expected);

  // Adds `id` unless present; true when it was added.
  bool insert(uint32_t id) {
    if (id == kEmpty || _size == _grow_at) [[unlikely]] {
      return insertRarely(id);
    }
    size_t slot = home(id);
    for (uint32_t held = _slots[slot]; held != kEmpty; held = _slots[slot]) {
      if (held == id) {
        return false;
      }
      slot = (slot + 1) & _mask;
    }
    _slots[slot] = id;
    _ids[_size++] = id;
    return true;
  }

  size_t size() const { return _size; }

  // The members in insertion order.
  std::span<const uint32_t> ids() const { return {_ids.get(), _size}; }

 private:
  // Marks a free slot; the id itself is kept apart.
  static constexpr uint32_t kEmpty = 0xFFFFFFFF;

  // Fibonacci hashing: the high bits of the product, so that runs of
  // neighbouring ids spread over the table.
  size_t home(uint32_t id) const {
    return static_cast<size_t>((uint64_t{id} * 0x9E3779B97F4A7C15ULL) >> _shift);
  }

  // The largest id, or any id once the members fill half the table.
  bool insertRarely(uint32_t id);
  // A table of `slots` slots holding the members, with room for half as
  // many members.
  void rebuild(size_t slots);

  std::unique_ptr<uint32_t[]> _ids;
  std::unique_ptr<uint32_t[]> _slots;
  size_t _size = 0;
  // The members the table takes before it doubles.
  size_t _grow_at = 0;
  size_t _mask = 0;
  uint32_t _shift = 64;
  bool _holds_empty_marker = false;
};

}  // namespace kestrin::vorn
