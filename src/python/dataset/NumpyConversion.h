#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>

#include "dataset/InMemoryDataset.h"

namespace kestrin::dataset::numpy {

// Batches of `batch_size` rows from one numpy array (float32: dense rows,
// uint32: token rows) or a tuple (indices, values, offsets) of sparse rows.
// Dense and sparse vectors view the arrays, which the returned dataset (a
// NumpyInMemoryDataset) keeps alive; token rows are copied. Needs the
// interpreter lock.
std::shared_ptr<InMemoryDataset> numpyToVornDataset(const pybind11::object& data,
                                                    uint64_t batch_size);

}  // namespace kestrin::dataset::numpy
