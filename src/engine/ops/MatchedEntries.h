#pragma once

#include <cstdint>
#include <unordered_map>

#include "vector/VornVector.h"

namespace kestrin::vorn {

// Calls visit(position_in_a, position_in_b) for every pair of entries of `a`
// and `b` that stand for the same neuron, in the order of the sparse side (of
// `a` when both are sparse). A dense vector's position is its neuron id; a
// vector of length 0 counts as sparse with no entries. When both are sparse,
// an id that `b` repeats matches only its last entry there; a dense `a` meets
// every repeated entry of a sparse `b`.
template <class Visit>
void forEachMatchedEntry(const VornVector& a, const VornVector& b, Visit&& visit) {
  if (a.isDense() && b.isDense()) {
    for (uint32_t j = 0; j < a.len; j++) {
      visit(j, j);
    }
  } else if (b.isDense()) {
    for (uint32_t j = 0; j < a.len; j++) {
      visit(j, a.active_neurons[j]);
    }
  } else if (a.isDense()) {
    for (uint32_t j = 0; j < b.len; j++) {
      visit(b.active_neurons[j], j);
    }
  } else {
    std::unordered_map<uint32_t, uint32_t> positions_in_b;
    positions_in_b.reserve(b.len);
    for (uint32_t j = 0; j < b.len; j++) {
      positions_in_b.insert_or_assign(b.active_neurons[j], j);
    }
    for (uint32_t j = 0; j < a.len; j++) {
      auto match = positions_in_b.find(a.active_neurons[j]);
      if (match != positions_in_b.end()) {
        visit(j, match->second);
      }
    }
  }
}

}  // namespace kestrin::vorn
