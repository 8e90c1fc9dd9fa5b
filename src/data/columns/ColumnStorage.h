#pragma once

// Row storage operations shared by the column classes. Each works on the
// vector that holds a column's rows (row lists or values) and validates before
// it moves anything, so a refused call leaves the storage as it was.

#include <cstddef>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "data/columns/RowLoop.h"

namespace kestrin::data::column_storage {

inline void checkSameDim(std::optional<size_t> a, std::optional<size_t> b) {
  if (a != b) {
    throw std::invalid_argument("Can only concatenate columns with the same dimension.");
  }
}

// Out-of-range or repeated entries would read out of bounds or drop rows, so
// the permutation is checked in full before any row moves.
inline void checkShufflePermutation(const std::vector<size_t>& permutation, size_t rows) {
  if (permutation.size() != rows) {
    throw std::invalid_argument("Size of permutation must match the number of rows.");
  }
  std::vector<char> seen(rows, 0);
  for (size_t index : permutation) {
    if (index >= rows || seen[index]) {
      throw std::invalid_argument("Invalid permutation for shuffle. Every row index below " +
                                  std::to_string(rows) + " must appear exactly once.");
    }
    seen[index] = 1;
  }
}

template <class E>
void shuffle(std::vector<E>& storage, const std::vector<size_t>& permutation) {
  checkShufflePermutation(permutation, storage.size());
  std::vector<E> shuffled(storage.size());
  // Each old row is read exactly once, so whole row lists and strings are
  // moved, never copied.
  forEachRow(storage.size(), [&](size_t i) { shuffled[i] = std::move(storage[permutation[i]]); });
  storage = std::move(shuffled);
}

template <class E>
std::vector<E> gather(const std::vector<E>& storage, const std::vector<size_t>& permutation) {
  std::optional<size_t> offending;
  for (size_t index : permutation) {
    if (index >= storage.size()) {
      offending = index;
    }
  }
  if (offending) {
    throw std::invalid_argument(
        "Invalid permutation. Original vector has " + std::to_string(storage.size()) +
        " elements but permutation contains index " + std::to_string(*offending) + ".");
  }
  std::vector<E> gathered(permutation.size());
  forEachRow(permutation.size(), [&](size_t i) { gathered[i] = storage[permutation[i]]; });
  return gathered;
}

template <class E>
std::vector<E> concat(std::vector<E>& first, std::vector<E>& second) {
  const size_t offset = first.size();
  std::vector<E> joined(offset + second.size());
  forEachRow(offset, [&](size_t i) { joined[i] = std::move(first[i]); });
  forEachRow(second.size(), [&](size_t j) { joined[offset + j] = std::move(second[j]); });
  return joined;
}

inline void checkSplitOffset(size_t offset, size_t rows) {
  if (offset >= rows) {
    throw std::invalid_argument("invalid split offset " + std::to_string(offset) +
                                " for column of length " + std::to_string(rows) + ".");
  }
}

template <class E>
std::pair<std::vector<E>, std::vector<E>> split(std::vector<E>& storage, size_t offset) {
  checkSplitOffset(offset, storage.size());
  auto middle = storage.begin() + static_cast<std::ptrdiff_t>(offset);
  std::vector<E> head(std::make_move_iterator(storage.begin()), std::make_move_iterator(middle));
  std::vector<E> tail(std::make_move_iterator(middle), std::make_move_iterator(storage.end()));
  return {std::move(head), std::move(tail)};
}

}  // namespace kestrin::data::column_storage
