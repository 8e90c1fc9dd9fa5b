/*
 * Copies the raw arrays of vectors and tensors into standard containers, which tests can compare
 * and print. The copies stay valid after the tensor changes.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "engine/Tensor.h"

namespace kestrin::testing {

inline std::vector<uint32_t> vectorIds(const VornVector& vector) {
  // Two pointers in braces select the range constructor, not a list of two elements.
  return {vector.active_neurons, vector.active_neurons + vector.len};
}

inline std::vector<float> vectorValues(const VornVector& vector) {
  return {vector.activations, vector.activations + vector.len};
}

// One array of every sample's vector, sample by sample.
template <class T>
std::vector<std::vector<T>> tensorRows(const vorn::Tensor& tensor, T* VornVector::*array) {
  // The member pointer chooses which array is read; rows may differ in length, as each follows its
  // own len.
  std::vector<std::vector<T>> rows;
  for (size_t i = 0; i < tensor.batchSize(); i++) {
    const auto& vector = tensor.getVector(i);
    rows.emplace_back(vector.*array, vector.*array + vector.len);
  }
  return rows;
}

inline std::vector<std::vector<uint32_t>> tensorIds(const vorn::Tensor& tensor) {
  return tensorRows(tensor, &VornVector::active_neurons);
}

inline std::vector<std::vector<float>> tensorValues(const vorn::Tensor& tensor) {
  return tensorRows(tensor, &VornVector::activations);
}

}  // namespace kestrin::testing
