/*
 * Passes the batches to the base dataset and holds the arrays until destruction.
 */
#include "python/dataset/NumpyInMemoryDataset.h"

#include <utility>

#include "python/common/ReleaseUnderLock.h"

namespace py = pybind11;

namespace kestrin::dataset::numpy {

NumpyInMemoryDataset::NumpyInMemoryDataset(std::vector<VornBatch>&& batches,
                                           std::vector<py::object> kept_arrays)
    : InMemoryDataset(std::move(batches)), _kept_arrays(std::move(kept_arrays)) {}

// The body runs before _kept_arrays itself is destroyed, a step that takes no lock.
NumpyInMemoryDataset::~NumpyInMemoryDataset() { python::releaseUnderLock(_kept_arrays); }

}  // namespace kestrin::dataset::numpy
