#include "python/dataset/NumpyInMemoryDataset.h"

#include <utility>

namespace py = pybind11;

namespace kestrin::dataset::numpy {

NumpyInMemoryDataset::NumpyInMemoryDataset(std::vector<VornBatch>&& batches,
                                           std::vector<py::object> kept_arrays)
    : InMemoryDataset(std::move(batches)), _kept_arrays(std::move(kept_arrays)) {}

NumpyInMemoryDataset::~NumpyInMemoryDataset() {
  // Once the interpreter is gone the arrays are gone with it; releasing them
  // then would touch freed memory.
  if (!Py_IsInitialized()) {
    for (py::object& array : _kept_arrays) {
      array.release();
    }
    return;
  }
  py::gil_scoped_acquire lock;
  _kept_arrays.clear();
}

}  // namespace kestrin::dataset::numpy
