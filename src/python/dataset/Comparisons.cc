/*
 * Checks the values of in-memory datasets against a float matrix or a second dataset, for tests
 * written in Python. Two of the checks walk the vectors in order and hand each non-empty one, with
 * its batch index and its position, to a predicate that finds the counterpart. The third ignores
 * order and compares how often each value occurs. All of them read activations by position and
 * never look at the neuron ids, so they are meaningful for dense vectors.
 */
#include <pybind11/stl.h>

#include <cstddef>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "dataset/InMemoryDataset.h"
#include "python/dataset/DatasetBindings.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

using dataset::InMemoryDataset;
using Matrix = std::vector<std::vector<float>>;
// Float keys: 0.0 and -0.0 are one key, and a NaN matches no key.
using ValueCounts = std::unordered_map<float, size_t>;

// Float equality: a NaN equals nothing. A `reference` too short for the
// vector does not match.
bool activationsMatch(const VornVector& vector, const float* reference, size_t reference_len) {
  // This must precede the loop, which reads `reference[k]` up to the vector's length. Only the
  // vector's own length is compared, so {1, 2} matches a reference of {1, 2, 3}.
  if (reference_len < vector.len) {
    return false;
  }
  for (uint32_t k = 0; k < vector.len; k++) {
    if (vector.activations[k] != reference[k]) {
      return false;
    }
  }
  return true;
}

// The walk of the dataset's vectors that both comparisons against a second
// argument share: empty vectors are skipped, the first mismatch ends it.
template <class Matches>
bool everyVectorMatches(const InMemoryDataset& dataset, Matches matches) {
  const auto& batches = dataset.batches();
  for (size_t i = 0; i < batches.size(); i++) {
    for (size_t j = 0; j < batches[i].getBatchSize(); j++) {
      const VornVector& vector = batches[i].vectors[j];
      // The length test comes first, so an empty vector passes even where the other side has no
      // counterpart, and the predicate can rely on at least one activation.
      if (vector.len != 0 && !matches(i, j, vector)) {
        return false;
      }
    }
  }
  return true;
}

bool datasetMatchesMatrix(const InMemoryDataset& dataset, const Matrix& matrix) {
  const size_t rows_per_batch = dataset.batches().front().getBatchSize();
  return everyVectorMatches(dataset, [&](size_t i, size_t j, const VornVector& vector) {
    // Flattens batch and position into a matrix row, using the first batch's size as the stride.
    // This relies on each batch except the last having that size: with batches of 4, the vector at
    // i = 2, j = 1 is compared with row 9.
    const size_t row = rows_per_batch * i + j;
    return row < matrix.size() && activationsMatch(vector, matrix[row].data(), matrix[row].size());
  });
}

// Compares the two sides as multisets of first elements. With equal sizes established up front,
// checking the dataset's values alone is enough, since equal counts for all of them leave no room
// for another value in the matrix. Example: {1, 1, 2} against {1, 2, 2} fails because 1 occurs
// twice on one side and once on the other. A NaN in the dataset is never found, so it gives false.
bool datasetIsPermutationOfMatrix(const InMemoryDataset& dataset, const Matrix& matrix) {
  if (dataset.len() != matrix.size()) {
    return false;
  }
  ValueCounts matrix_counts;
  for (const auto& row : matrix) {
    if (row.empty()) {
      // pybind11 translates this exception into a Python IndexError. Empty matrix rows are thus an
      // error, whereas an empty dataset vector below just gives false.
      throw std::out_of_range("vector");
    }
    matrix_counts[row.front()]++;
  }
  ValueCounts dataset_counts;
  for (const auto& batch : dataset.batches()) {
    for (const VornVector& vector : batch.vectors) {
      if (vector.len == 0) {
        return false;
      }
      dataset_counts[vector.activations[0]]++;
    }
  }
  for (const auto& [value, count] : dataset_counts) {
    auto found = matrix_counts.find(value);
    if (count != (found == matrix_counts.end() ? 0 : found->second)) {
      return false;
    }
  }
  return true;
}

// Not symmetric: only what `first` holds is compared.
bool datasetsAreEqual(const InMemoryDataset& first, const InMemoryDataset& second) {
  const auto& other_batches = second.batches();
  return everyVectorMatches(first, [&](size_t i, size_t j, const VornVector& vector) {
    // Vectors are paired by batch and position, so the batching must agree too: six non-empty
    // vectors split 4 + 2 do not equal the same six split 3 + 3, as the second dataset has no
    // vector at batch 0, position 3.
    if (i >= other_batches.size() || j >= other_batches[i].getBatchSize()) {
      return false;
    }
    const VornVector& other = other_batches[i].vectors[j];
    return activationsMatch(vector, other.activations, other.len);
  });
}

}  // namespace

void defineDatasetComparisons(py::module_& dataset_internal) {
  dataset_internal.def("dense_vorn_dataset_matches_dense_matrix", &datasetMatchesMatrix,
                       py::arg("dataset"), py::arg("matrix"),
                       "Checks whether the given vorn dataset and dense 2d matrix have the same "
                       "values. For testing purposes only.");
  dataset_internal.def(
      "dense_vorn_dataset_is_permutation_of_dense_matrix", &datasetIsPermutationOfMatrix,
      py::arg("dataset"), py::arg("matrix"),
      "Checks whether the given vorn dataset represents a permutation of the rows of the given "
      "dense 2d matrix. Assumes that each row of the matrix is 1-dimensional; only has one "
      "element. For testing purposes only.");
  dataset_internal.def("dense_vorn_datasets_are_equal", &datasetsAreEqual, py::arg("dataset1"),
                       py::arg("dataset2"),
                       "Checks whether the given vorn datasets have the same values. For testing "
                       "purposes only.");
}

}  // namespace kestrin::python
