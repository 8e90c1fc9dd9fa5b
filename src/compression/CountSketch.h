#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compression/CompressedVector.h"
#include "hashing/UniversalHash.h"

namespace kestrin::compression {

// Adds every entry, with a hashed sign, into a hashed cell of each of several
// rows of equal length; an entry is estimated back as the mean of its signed
// cells. Each row travels as the seeds of its two hash functions plus cells.
template <class T>
class CountSketch final : public CompressedVector<T> {
 public:
  CountSketch() = default;

  // Row i hashes with index_seeds[i] and sign_seeds[i]; both lists need at
  // least num_sketches entries.
  CountSketch(const T* data, uint32_t size, uint32_t num_sketches,
              const std::vector<uint32_t>& index_seeds, const std::vector<uint32_t>& sign_seeds,
              float compression_density);
  CountSketch(const std::vector<T>& data, uint32_t num_sketches,
              const std::vector<uint32_t>& index_seeds, const std::vector<uint32_t>& sign_seeds,
              float compression_density);

  // Reads the CountSketch layout from a buffer of `length` bytes, whatever
  // its tag word holds (deserialize dispatches on the tag); bytes after the
  // layout (the padding of buffers gathered to one length) are not read.
  CountSketch(const char* buffer, size_t length);

  // The mean over the rows; NaN when there are none.
  T get(uint32_t index) const final;
  // Adds into the cell of index in every row.
  void set(uint32_t index, T value) final;
  void clear() final;
  std::vector<T> decompress() const final;
  bool isAllReducible() const final { return true; }
  uint32_t uncompressedSize() const final { return _uncompressed_size; }
  // The row length.
  size_t size() const final { return rowLength(); }
  void serialize(char* out) const final;
  uint32_t serializedSize() const final;

  // Appends the other's rows with their hash functions, so the estimate
  // becomes the mean over both; row lengths must match.
  void extend(const CountSketch& other);
  // Adds the other's cells into these; the shapes must match.
  void add(const CountSketch& other);

  uint32_t numSketches() const { return static_cast<uint32_t>(_sketches.size()); }

  // The cell of index in a row below numSketches().
  uint32_t hashIndex(uint32_t row, uint32_t index) const {
    return static_cast<uint32_t>(_hash_functions_for_indices[row].hashKey(index) %
                                 _sketches[row].size());
  }
  // +1 or -1 for index in a row below numSketches().
  int hashSign(uint32_t row, uint32_t index) const {
    return (_hash_functions_for_signs[row].hashKey(index) & 1) != 0 ? 1 : -1;
  }

  // Adds a dense array into the rows.
  void sketch(const T* data, uint32_t size);

  std::vector<std::vector<T>> sketches() const { return _sketches; }

  // The cells of every row for `size` entries at `compression_density`: odd,
  // never 0.
  static uint32_t rowLengthFor(uint32_t size, float compression_density);
  // What one row of `row_length` cells holds in memory, its two hash
  // functions included: far more than its bytes in a buffer.
  static uint64_t rowBytes(uint32_t row_length);
  // Refuses num_rows rows of row_length cells, each with extra_row_bytes
  // more, that the machine cannot hold: the density names the refusal when
  // one row's cells alone are too many, rows_name otherwise.
  static void checkRowsBytes(uint32_t num_rows, uint32_t row_length, uint64_t extra_row_bytes,
                             const char* rows_name);
  // What those rows hold, the count checkRowsBytes refuses on.
  static uint64_t rowsBytes(uint32_t num_rows, uint32_t row_length, uint64_t extra_row_bytes,
                            const char* rows_name);
  // What reading a buffer of num_rows rows holds, cell_bytes of it left
  // for their cells, which the read refuses, naming its "row count", when
  // the machine cannot give it.
  static uint64_t loadBytes(uint32_t num_rows, uint64_t cell_bytes);
  // What decompress holds, which it refuses, naming "uncompressed_size",
  // when the machine cannot give it.
  uint64_t decompressedBytes() const;

 private:
  struct Contents;
  explicit CountSketch(Contents contents);
  static Contents readBuffer(const char* buffer, size_t length);

  size_t rowLength() const { return _sketches.empty() ? 0 : _sketches.front().size(); }
  void addHashFunctions(uint32_t index_seed, uint32_t sign_seed);
  // The cells of entries begin to end in one row, prefetched.
  void fetchCells(uint32_t row, uint32_t begin, uint32_t end, uint32_t* cells) const;

  std::vector<std::vector<T>> _sketches;
  std::vector<hashing::UniversalHash> _hash_functions_for_indices;
  std::vector<hashing::UniversalHash> _hash_functions_for_signs;
  uint32_t _uncompressed_size = 0;
};

}  // namespace kestrin::compression
