#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "dataset/InMemoryDataset.h"

namespace kestrin::dataset::numpy {

// A dataset whose vectors view the memory of numpy arrays, which it keeps
// alive for as long as it lives. Hidden like pybind11's own types, which it
// holds.
class [[gnu::visibility("hidden")]] NumpyInMemoryDataset final : public InMemoryDataset {
 public:
  NumpyInMemoryDataset(std::vector<VornBatch> && batches,
                       std::vector<pybind11::object> kept_arrays);

  // Dropping the arrays touches Python objects, and the last holder may run
  // without the interpreter lock (a training call that released it), so they
  // are dropped under the lock.
  ~NumpyInMemoryDataset();

  NumpyInMemoryDataset(const NumpyInMemoryDataset&) = delete;
  NumpyInMemoryDataset& operator=(const NumpyInMemoryDataset&) = delete;

 private:
  std::vector<pybind11::object> _kept_arrays;
};

}  // namespace kestrin::dataset::numpy
