/*
 * Turns a numpy array, or a tuple of three, into a dataset of batched rows. The entry function at
 * the end picks one of three builders by exact Python type and dtype: dense, token or sparse. Each
 * builder gets contiguous memory first, validates shapes, then hands batchRows a callback that
 * makes the vector for one row number. Dense and sparse rows hold raw pointers, so their builders
 * pass the arrays on to the dataset that will own them; token rows are copied and need no array
 * afterwards. Bad input is reported as std::invalid_argument before a row is built.
 */
#include "python/dataset/NumpyConversion.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "python/dataset/NumpyInMemoryDataset.h"
#include "utils/parsing/Validation.h"

namespace py = pybind11;

namespace kestrin::dataset::numpy {

namespace {

// Leaves out the forcecast flag of pybind11's default, so a lossy conversion is refused rather
// than done silently.
template <class T>
using CArray = py::array_t<T, py::array::c_style>;

// Python's str() of the object's type, such as "<class 'tuple'>", used both for comparing and in
// the error text.
std::string typeText(const py::handle& object) { return py::str(py::type::handle_of(object)); }

// Exact type test: subclasses of ndarray do not count.
bool isNumpyArray(const py::handle& object) {
  return typeText(object) == "<class 'numpy.ndarray'>";
}

// Gives "float32" for native byte order only; a byte-swapped array reads as ">f4" or "<f4" and so
// matches none of the accepted names.
std::string dtypeText(const py::handle& array) { return py::str(array.attr("dtype")); }

// The array itself when it is C-contiguous and aligned, else a copy that is:
// the vectors read its memory directly, and vectorised kernels may fault on
// misaligned floats.
template <class T>
CArray<T> contiguous(const py::handle& array) {
  // Callers have already compared the dtype, so only layout can force a copy here, for example for
  // a transposed array or a slice with a step.
  auto required = py::module_::import("numpy").attr("require")(array, py::dtype::of<T>(),
                                                               py::make_tuple("C", "A"));
  return required.template cast<CArray<T>>();
}

// Reads through data() because mutable_data() throws on an array that is not writeable, and
// read-only input is accepted.
template <class T>
T* elements(const CArray<T>& array) {
  // The vectors only read through these pointers.
  return const_cast<T*>(array.data());
}

// Calls make_row once per row in ascending order. A batch_size of 0 would divide by zero, so the
// entry function refuses it first; zero rows give an empty list.
template <class MakeRow>
std::vector<VornBatch> batchRows(uint64_t rows, uint64_t batch_size, MakeRow make_row) {
  std::vector<VornBatch> batches;
  // Rounds up without adding to rows: 10 rows in batches of 4 reserve 2 + 1 = 3 places, for
  // batches of 4, 4 and 2.
  batches.reserve(rows / batch_size + (rows % batch_size != 0 ? 1 : 0));
  for (uint64_t start = 0; start < rows;) {
    // Taking the minimum with the remaining rows shortens the last batch and keeps the sum from
    // overflowing when batch_size is huge.
    const uint64_t end = start + std::min(batch_size, rows - start);
    std::vector<VornVector> vectors;
    vectors.reserve(end - start);
    for (uint64_t row = start; row < end; row++) {
      vectors.push_back(make_row(row));
    }
    batches.emplace_back(std::move(vectors));
    start = end;
  }
  return batches;
}

// A 1D array has one element per row, hence width 1. The 64-bit numpy dimension goes through
// checkedNarrow because vector lengths are 32-bit.
uint32_t rowWidth(const py::array& array, const std::string& name) {
  return array.ndim() == 2 ? util::checkedNarrow(array.shape(1), name) : 1;
}

std::shared_ptr<InMemoryDataset> denseDataset(const py::handle& data, uint64_t batch_size) {
  auto array = contiguous<float>(data);
  if (array.ndim() > 2) {
    throw std::invalid_argument(
        "For now, Numpy dense data must be 2D (each row is a dense data vector) or 1D (each "
        "element is treated as a row).");
  }
  const uint64_t rows = array.shape(0);
  const uint32_t width = rowWidth(array, "dense row width");
  float* values = elements(array);
  // Row r starts r * width floats in: with width 3, row 2 starts at element 6. The product is
  // 64-bit because row is.
  auto batches = batchRows(rows, batch_size, [&](uint64_t row) {
    return VornVector(nullptr, values + row * width, nullptr, width);
  });
  // Moving the array object passes on a reference and leaves its buffer in place, so the pointers
  // in the batches stay valid. If contiguous made a copy, this is the reference that keeps it
  // alive.
  return std::make_shared<NumpyInMemoryDataset>(std::move(batches),
                                                std::vector<py::object>{std::move(array)});
}

std::shared_ptr<InMemoryDataset> tokenDataset(const py::handle& data, uint64_t batch_size) {
  auto array = contiguous<uint32_t>(data);
  if (array.ndim() != 1 && array.ndim() != 2) {
    throw std::invalid_argument("Expected 1D or 2D array of tokens.");
  }
  const uint64_t rows = array.shape(0);
  const uint32_t tokens = rowWidth(array, "tokens per row");
  const uint32_t* ids = array.data();
  auto batches = batchRows(rows, batch_size, [&](uint64_t row) {
    // The vector gets its own storage here, sized for the token count. A row [7, 2] becomes
    // neurons 7 and 2, each with activation 1.0.
    VornVector vector(tokens, /* is_dense= */ false, /* has_gradient= */ false);
    std::copy_n(ids + row * tokens, tokens, vector.active_neurons);
    std::fill_n(vector.activations, tokens, 1.0F);
    return vector;
  });
  return std::make_shared<NumpyInMemoryDataset>(std::move(batches), std::vector<py::object>{});
}

// The order matters: the length comes first so that indexing three items is valid, then the types,
// since an object that is not an array may have no dtype to read.
void checkSparseItems(const py::tuple& items) {
  if (items.size() != 3) {
    throw std::invalid_argument(
        "If passing in a tuple to specify a sparse dataset, you must pass in a tuple of 3 arrays "
        "(indices, values, offsets), but you passed in a tuple of length: " +
        std::to_string(items.size()));
  }
  for (const auto& item : items) {
    if (!isNumpyArray(item)) {
      throw std::invalid_argument(
          "If passing in a tuple to specify a sparse dataset, the tuple must be of 3 numpy arrays "
          "(indices, values, offsets), but you passed in a non numpy array for one of the tuple "
          "elements.");
    }
  }
  const char* ordinals[] = {"first", "second", "third"};
  const char* dtypes[] = {"uint32", "float32", "uint32"};
  for (size_t i = 0; i < 3; i++) {
    // Without this test numpy.require would convert other dtypes, for instance int64 indices,
    // instead of refusing them.
    if (dtypeText(items[i]) != dtypes[i]) {
      throw std::invalid_argument(std::string("The ") + ordinals[i] +
                                  " element of a tuple for conversion must be a " + dtypes[i] +
                                  " numpy array");
    }
  }
}

// Only the first dimension counts as the length; an array holding fewer
// elements than that (a trailing dimension of 0) is refused too, since the
// vectors read it as a flat sequence.
void checkFlatLength(const py::array& array, uint64_t expected, const std::string& name) {
  uint64_t actual = array.shape(0);
  if (actual == expected) {
    // With 6 expected, shape (6, 0) has size 0 and is refused with length 0, while shape (6, 1)
    // passes.
    actual = std::min<uint64_t>(actual, array.size());
  }
  if (actual != expected) {
    throw std::invalid_argument("According to the offsets array, the flattened " + name +
                                " array should be of length " + std::to_string(expected) +
                                ", but it is actually of length " + std::to_string(actual));
  }
}

// A decreasing pair would give a vector whose length wraps around and whose
// entries lie outside the arrays.
void checkOffsetsNeverDecrease(const uint32_t* offsets, uint64_t count) {
  for (uint64_t i = 1; i < count; i++) {
    if (offsets[i] < offsets[i - 1]) {
      throw std::invalid_argument("The offsets array must not decrease, but offset " +
                                  std::to_string(i) + " (" + std::to_string(offsets[i]) +
                                  ") is below offset " + std::to_string(i - 1) + " (" +
                                  std::to_string(offsets[i - 1]) + ").");
    }
  }
}

std::shared_ptr<InMemoryDataset> sparseDataset(const py::handle& data, uint64_t batch_size) {
  auto items = py::reinterpret_borrow<py::tuple>(data);
  checkSparseItems(items);
  auto indices = contiguous<uint32_t>(items[0]);
  auto values = contiguous<float>(items[1]);
  auto offsets = contiguous<uint32_t>(items[2]);

  const uint64_t count = offsets.shape(0);
  // The last offset is read at count - 1 and the row count is count - 1, which would wrap around
  // for an empty array.
  if (count == 0) {
    throw std::invalid_argument(
        "Offsets array must be at least of size 1, since it has n + 1 entries (where n is the "
        "number of vectors in the sparse dataset)");
  }
  const uint32_t* starts = offsets.data();
  // The last offset is the end of the last row, so it fixes the length of both arrays. Together
  // with offsets that never decrease, this keeps each row's end within them.
  checkFlatLength(indices, starts[count - 1], "indices");
  checkFlatLength(values, starts[count - 1], "values");
  checkOffsetsNeverDecrease(starts, count);

  uint32_t* ids = elements(indices);
  float* activations = elements(values);
  // Offsets [0, 2, 2, 5] give three rows of lengths 2, 0 and 3; equal neighbours mean an empty
  // row.
  auto batches = batchRows(count - 1, batch_size, [&](uint64_t row) {
    return VornVector(ids + starts[row], activations + starts[row], nullptr,
                      starts[row + 1] - starts[row]);
  });
  return std::make_shared<NumpyInMemoryDataset>(
      std::move(batches),
      std::vector<py::object>{std::move(indices), std::move(values), std::move(offsets)});
}

}  // namespace

std::shared_ptr<InMemoryDataset> numpyToVornDataset(const py::object& data, uint64_t batch_size) {
  if (batch_size == 0) {
    throw std::invalid_argument("Passed in batch size was 0, but must be greater than 0");
  }
  if (isNumpyArray(data)) {
    const std::string dtype = dtypeText(data);
    if (dtype == "float32") {
      return denseDataset(data, batch_size);
    }
    if (dtype == "uint32") {
      return tokenDataset(data, batch_size);
    }
    throw std::invalid_argument(
        "Expected a numpy array of type uint32 or float32 but instead recieved a numpy array of "
        "type " +
        dtype);
  }
  const std::string type = typeText(data);
  // A tuple subclass, such as a named tuple, has another type text and ends in the error below.
  if (type == "<class 'tuple'>") {
    return sparseDataset(data, batch_size);
  }
  throw std::invalid_argument(
      "Expected a numpy array or a tuple of numpy arrays, but instead received an object of "
      "type " +
      type);
}

}  // namespace kestrin::dataset::numpy
