#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "compression/CompressedVector.h"
#include "compression/CountSketch.h"
#include "compression/DragonVector.h"

// The scheme-level operations behind the Python `compression` functions: a
// compressed vector is whichever class its buffer's tag names.
namespace kestrin::compression {

using AnyCompressedVector = std::variant<DragonVector<float>, CountSketch<float>>;

// Compresses with the scheme named case-insensitively "dragon" or
// "count_sketch". For count_sketch, sample_population_size is the number of
// rows, and row j hashes indices and signs with seed_for_hashing + j.
AnyCompressedVector compress(const float* data, size_t size, const std::string& compression_scheme,
                             float compression_density, uint32_t seed_for_hashing,
                             uint32_t sample_population_size);

// Reads a buffer of `length` bytes, dispatching on its tag; the layout's
// counts give its size, so bytes after it are left alone.
AnyCompressedVector deserialize(const char* buffer, size_t length);

// A copy of the first vector extended with each of the others in order.
// It refuses, before copying, what concatBytes counts when the machine
// cannot give it, naming "compressed_vectors".
AnyCompressedVector concat(const std::vector<AnyCompressedVector>& vectors);

// What concat of `vectors` holds: the joined vector, up to the first vector
// that it refuses with its own message, and the storage the last extension
// moves from.
uint64_t concatBytes(const std::vector<AnyCompressedVector>& vectors);

const CompressedVector<float>& asCompressedVector(const AnyCompressedVector& vector);

}  // namespace kestrin::compression
