// The `vorn.compression` submodule: gradients as compressed int8 buffers.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <memory>
#include <utility>
#include <vector>

#include "compression/Compression.h"
#include "python/Registrations.h"
#include "python/common/OwnedArray.h"

namespace py = pybind11;

namespace kestrin::python {

namespace {

using FloatInput = py::array_t<float, py::array::c_style | py::array::forcecast>;
using ByteInput = py::array_t<int8_t, py::array::c_style | py::array::forcecast>;

// ByteInput is C-contiguous with one byte per element, so size() is also the byte count and data()
// reaches the whole buffer without strides. Its forcecast flag admits arrays of other numeric
// types through a converted int8 copy.
compression::AnyCompressedVector readBuffer(const ByteInput& bytes) {
  return compression::deserialize(reinterpret_cast<const char*>(bytes.data()),
                                  static_cast<size_t>(bytes.size()));
}

// The buffer is written once, straight into memory the returned array owns.
py::array_t<int8_t> toByteArray(const compression::CompressedVector<float>& vector) {
  uint32_t size = vector.serializedSize();
  std::unique_ptr<int8_t[]> buffer(new int8_t[size]);
  vector.serialize(reinterpret_cast<char*>(buffer.get()));
  // The capsule is made while the unique_ptr still owns the bytes, so a throw here frees them.
  // After release() the capsule is the sole owner; passed as the array's base, it makes NumPy wrap
  // the memory without a copy and delete it with the last reference.
  py::capsule owner(buffer.get(), [](void* bytes) { delete[] static_cast<int8_t*>(bytes); });
  return py::array_t<int8_t>(size, buffer.release(), owner);
}

// One float per byte, each the byte's signed value.
py::array_t<float> toFloatBytes(const compression::CompressedVector<float>& vector) {
  std::vector<char> buffer(vector.serializedSize());
  vector.serialize(buffer.data());
  py::array_t<float> result(static_cast<py::ssize_t>(buffer.size()));
  float* out = result.mutable_data();
  for (size_t i = 0; i < buffer.size(); i++) {
    // The cast fixes the sign: byte 0xFF gives -1.0, where a plain char would give 255.0 on
    // platforms whose char is unsigned. Every int8 value is exact as a float, so converting back
    // loses nothing.
    out[i] = static_cast<int8_t>(buffer[i]);
  }
  return result;
}

// The element count spans all dimensions, so a 2x3 array is compressed as one vector of 6 values
// and its shape is not kept.
py::array_t<int8_t> compress(const FloatInput& data, const std::string& compression_scheme,
                             float compression_density, uint32_t seed_for_hashing,
                             uint32_t sample_population_size) {
  auto compressed =
      compression::compress(data.data(), static_cast<size_t>(data.size()), compression_scheme,
                            compression_density, seed_for_hashing, sample_population_size);
  return toByteArray(compression::asCompressedVector(compressed));
}

// Also takes the float array that `concat` returns, since ByteInput converts it back to int8.
py::array_t<float> decompress(const ByteInput& compressed_vector) {
  std::vector<float> dense =
      compression::asCompressedVector(readBuffer(compressed_vector)).decompress();
  // Read before the move, which may leave `dense` empty.
  const auto size = static_cast<py::ssize_t>(dense.size());
  return vorn::python::ownedArray(std::move(dense), {size});
}

py::array_t<float> concat(const py::object& compressed_vectors) {
  // A list is borrowed as it is; another iterable is first copied into a list, so that it can be
  // counted and indexed.
  py::list buffers = py::isinstance<py::list>(compressed_vectors)
                         ? py::reinterpret_borrow<py::list>(compressed_vectors)
                         : py::list(compressed_vectors);
  std::vector<compression::AnyCompressedVector> vectors;
  vectors.reserve(buffers.size());
  for (size_t i = 0; i < buffers.size(); i++) {
    auto bytes = ByteInput::ensure(buffers[i]);
    // `ensure` clears the Python error and returns an empty handle instead of throwing, which lets
    // the message name the failing position.
    if (!bytes) {
      throw py::type_error(
          fmt::format("Compressed vector {} cannot be converted to an int8 array.", i));
    }
    vectors.push_back(readBuffer(bytes));
  }
  return toFloatBytes(compression::asCompressedVector(compression::concat(vectors)));
}

}  // namespace

void defineCompressionModule(py::module_& vorn) {
  auto module = vorn.def_submodule("compression");
  module.def("compress", &compress, py::arg("data"), py::arg("compression_scheme"),
             py::arg("compression_density"), py::arg("seed_for_hashing"),
             py::arg("sample_population_size"),
             "Returns a char array representing a compressed vector. sample_population_size "
             "is the number of random samples you take for estimating a threshold for dragon "
             "compression or the number of sketches needed for count_sketch");
  module.def("decompress", &decompress, py::arg("compressed_vector"));
  module.def("concat", &concat, py::arg("compressed_vectors"));
}

}  // namespace kestrin::python
