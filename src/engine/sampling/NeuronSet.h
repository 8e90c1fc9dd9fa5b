#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrin::vorn {

// The distinct neuron ids one query of a neuron index gathers, in the order
// they were first inserted. Every thread owns one set that all its queries
// reuse, reached through a `Scope`, so the per-sample queries of a wide layer
// allocate nothing once the set has grown to the largest id in use.
// Membership is one bit per id; leaving the scope clears exactly the words
// that inserted ids touched, also when the query fails.
class NeuronSet {
 public:
  // This thread's set, empty on entry and emptied on exit. Scopes must not
  // nest on one thread.
  class Scope {
   public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    NeuronSet& operator*() const { return _set; }
    NeuronSet* operator->() const { return &_set; }

   private:
    NeuronSet& _set;
  };

  // Adds `id` unless present; true when it was added.
  bool insert(uint32_t id) {
    size_t word = id / 64;
    uint64_t bit = uint64_t{1} << (id % 64);
    if (word >= _marks.size()) {
      _marks.resize(word + 1, 0);
    }
    if ((_marks[word] & bit) != 0) {
      return false;
    }
    _marks[word] |= bit;
    _ids.push_back(id);
    return true;
  }

  size_t size() const { return _ids.size(); }

  // The members in insertion order.
  const std::vector<uint32_t>& ids() const { return _ids; }

 private:
  NeuronSet() = default;

  static NeuronSet& forThisThread();

  void clear();

  std::vector<uint64_t> _marks;
  std::vector<uint32_t> _ids;
};

}  // namespace kestrin::vorn
