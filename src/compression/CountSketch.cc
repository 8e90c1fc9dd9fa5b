#include "compression/CountSketch.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "compression/Sizes.h"
#include "compression/WireFormat.h"
#include "compression/WireReader.h"
#include "compression/WireWriter.h"
#include "utils/ParallelLoop.h"
#include "utils/parsing/Validation.h"

namespace kestrin::compression {

namespace {

// Rows are often larger than the caches and every entry lands in a random cell
// of each, so the loops over entries go in blocks: a row's cells for a whole
// block are hashed and prefetched first, letting their cache misses overlap
// (the atomic adds of the fill would otherwise wait for each one in turn).
constexpr uint32_t kBlock = 64;

// Runs body(begin, end) over consecutive blocks of [0, size) in parallel.
template <class Body>
void forEachBlock(uint32_t size, Body&& body) {
  size_t num_blocks = (size_t(size) + kBlock - 1) / kBlock;
  parallel::forEach(num_blocks, [&](size_t block) {
    auto begin = static_cast<uint32_t>(block * kBlock);
    body(begin, static_cast<uint32_t>(std::min<uint64_t>(size, uint64_t(begin) + kBlock)));
  });
}

}  // namespace

template <class T>
struct CountSketch<T>::Contents {
  uint32_t uncompressed_size;
  std::vector<uint32_t> index_seeds;
  std::vector<uint32_t> sign_seeds;
  std::vector<std::vector<T>> rows;
};

template <class T>
CountSketch<T>::CountSketch(const T* data, uint32_t size, uint32_t num_sketches,
                            const std::vector<uint32_t>& index_seeds,
                            const std::vector<uint32_t>& sign_seeds, float compression_density)
    : _uncompressed_size(size) {
  if (index_seeds.size() < num_sketches || sign_seeds.size() < num_sketches) {
    throw std::invalid_argument(fmt::format(
        "A CountSketch of {} rows needs as many index and sign seeds, but got {} and {}.",
        num_sketches, index_seeds.size(), sign_seeds.size()));
  }
  uint32_t row_length = rowLengthFor(size, compression_density);
  checkRowsBytes(num_sketches, row_length, 0, "num_sketches");
  // Row by row: copies of one prototype row would hold it beside them.
  _sketches.resize(num_sketches);
  for (auto& row : _sketches) {
    row.assign(row_length, 0);
  }
  _hash_functions_for_indices.reserve(num_sketches);
  _hash_functions_for_signs.reserve(num_sketches);
  for (uint32_t row = 0; row < num_sketches; row++) {
    addHashFunctions(index_seeds[row], sign_seeds[row]);
  }
  sketch(data, size);
}

template <class T>
CountSketch<T>::CountSketch(const std::vector<T>& data, uint32_t num_sketches,
                            const std::vector<uint32_t>& index_seeds,
                            const std::vector<uint32_t>& sign_seeds, float compression_density)
    : CountSketch(data.data(), denseSize(data.size()), num_sketches, index_seeds, sign_seeds,
                  compression_density) {}

template <class T>
CountSketch<T>::CountSketch(const char* buffer, size_t length)
    : CountSketch(readBuffer(buffer, length)) {}

template <class T>
CountSketch<T>::CountSketch(Contents contents)
    : _sketches(std::move(contents.rows)), _uncompressed_size(contents.uncompressed_size) {
  _hash_functions_for_indices.reserve(_sketches.size());
  _hash_functions_for_signs.reserve(_sketches.size());
  for (size_t row = 0; row < _sketches.size(); row++) {
    addHashFunctions(contents.index_seeds[row], contents.sign_seeds[row]);
  }
}

template <class T>
uint32_t CountSketch<T>::rowLengthFor(uint32_t size, float compression_density) {
  return scaledCount(size, compression_density) | 1;
}

template <class T>
uint64_t CountSketch<T>::rowBytes(uint32_t row_length) {
  return sizeof(std::vector<T>) + uint64_t{row_length} * sizeof(T) +
         2 * sizeof(hashing::UniversalHash);
}

template <class T>
uint64_t CountSketch<T>::rowsBytes(uint32_t num_rows, uint32_t row_length, uint64_t extra_row_bytes,
                                   const char* rows_name) {
  return util::arrayBytes({num_rows}, rowBytes(row_length) + extra_row_bytes, rows_name);
}

template <class T>
void CountSketch<T>::checkRowsBytes(uint32_t num_rows, uint32_t row_length,
                                    uint64_t extra_row_bytes, const char* rows_name) {
  util::checkedArrayBytes({row_length}, sizeof(T), "compression_density");
  util::checkedArrayBytes({rowsBytes(num_rows, row_length, extra_row_bytes, rows_name)}, 1,
                          rows_name);
}

template <class T>
uint64_t CountSketch<T>::loadBytes(uint32_t num_rows, uint64_t cell_bytes) {
  // The seeds read, and the rows: their cells, at most the bytes left, and
  // for each eight bytes of seeds two tables of 16 KiB.
  return util::arrayBytes({num_rows}, 2 * sizeof(uint32_t) + rowBytes(0), "row count") + cell_bytes;
}

template <class T>
uint64_t CountSketch<T>::decompressedBytes() const {
  return util::arrayBytes({_uncompressed_size}, sizeof(T), "uncompressed_size");
}

// The whole layout is checked before any hash function is built: building
// them is the expensive part, and a bad buffer must fail cheaply.
template <class T>
typename CountSketch<T>::Contents CountSketch<T>::readBuffer(const char* buffer, size_t length) {
  WireReader reader(buffer, length);
  // The tag is the dispatcher's concern: this reads the layout whatever it says.
  reader.readWord("scheme tag");
  Contents contents;
  contents.uncompressed_size = reader.readWord("uncompressed size");
  uint32_t num_rows = reader.readWord("row count");
  reader.expectWord(num_rows, "index-hash seed count");
  contents.index_seeds = reader.readArray<uint32_t>(num_rows, "index-hash seeds");
  reader.expectWord(num_rows, "sign-hash seed count");
  contents.sign_seeds = reader.readArray<uint32_t>(num_rows, "sign-hash seeds");
  util::checkedArrayBytes({loadBytes(num_rows, reader.bytesLeft())}, 1, "row count");
  contents.rows.reserve(num_rows);
  for (uint32_t row = 0; row < num_rows; row++) {
    uint32_t row_length = reader.readWord("row length");
    if (row_length == 0 || (row > 0 && row_length != contents.rows.front().size())) {
      throw std::invalid_argument(fmt::format(
          "CountSketch buffer row {} has {} cells; rows must be non-empty and all of one "
          "length.",
          row, row_length));
    }
    contents.rows.push_back(reader.readArray<T>(row_length, "row cells"));
  }
  return contents;
}

template <class T>
void CountSketch<T>::addHashFunctions(uint32_t index_seed, uint32_t sign_seed) {
  _hash_functions_for_indices.emplace_back(index_seed);
  _hash_functions_for_signs.emplace_back(sign_seed);
}

template <class T>
T CountSketch<T>::get(uint32_t index) const {
  T sum = 0;
  for (uint32_t row = 0; row < numSketches(); row++) {
    sum += hashSign(row, index) * _sketches[row][hashIndex(row, index)];
  }
  return sum / static_cast<T>(numSketches());
}

template <class T>
void CountSketch<T>::set(uint32_t index, T value) {
  for (uint32_t row = 0; row < numSketches(); row++) {
    _sketches[row][hashIndex(row, index)] += hashSign(row, index) * value;
  }
}

template <class T>
void CountSketch<T>::clear() {
  _sketches.clear();
  _hash_functions_for_indices.clear();
  _hash_functions_for_signs.clear();
  _uncompressed_size = 0;
}

template <class T>
std::vector<T> CountSketch<T>::decompress() const {
  // A buffer's size word alone decides the length, backed by no bytes.
  util::checkedArrayBytes({decompressedBytes()}, 1, "uncompressed_size");
  std::vector<T> dense(_uncompressed_size, 0);
  forEachBlock(_uncompressed_size, [&](uint32_t begin, uint32_t end) {
    uint32_t cells[kBlock];
    // Each entry sums its rows in row order, exactly as get does.
    for (uint32_t row = 0; row < numSketches(); row++) {
      fetchCells(row, begin, end, cells);
      for (uint32_t i = begin; i < end; i++) {
        dense[i] += hashSign(row, i) * _sketches[row][cells[i - begin]];
      }
    }
    for (uint32_t i = begin; i < end; i++) {
      dense[i] /= static_cast<T>(numSketches());
    }
  });
  return dense;
}

template <class T>
uint32_t CountSketch<T>::serializedSize() const {
  uint64_t row_bytes = 3 * kWordBytes + kWordBytes * uint64_t(rowLength());
  return checkedBufferSize(5 * kWordBytes + uint64_t(_sketches.size()) * row_bytes);
}

template <class T>
void CountSketch<T>::serialize(char* out) const {
  // Refuses a layout too long for its 32-bit counts before writing any of it.
  (void)serializedSize();
  std::vector<uint32_t> index_seeds;
  std::vector<uint32_t> sign_seeds;
  for (size_t row = 0; row < _sketches.size(); row++) {
    index_seeds.push_back(_hash_functions_for_indices[row].seed());
    sign_seeds.push_back(_hash_functions_for_signs[row].seed());
  }
  WireWriter writer(out);
  writer.writeWord(kCountSketchTag);
  writer.writeWord(_uncompressed_size);
  writer.writeWord(numSketches());
  writer.writeArray(index_seeds);
  writer.writeArray(sign_seeds);
  for (const auto& row : _sketches) {
    writer.writeArray(row);
  }
}

template <class T>
void CountSketch<T>::extend(const CountSketch& other) {
  if (other.rowLength() != rowLength()) {
    throw std::length_error(
        "Cannot extend a count sketch with another count sketch of different size.");
  }
  // Reserving first keeps the appends correct when other is this sketch.
  size_t added = other._sketches.size();
  _sketches.reserve(_sketches.size() + added);
  _hash_functions_for_indices.reserve(_sketches.size() + added);
  _hash_functions_for_signs.reserve(_sketches.size() + added);
  for (size_t row = 0; row < added; row++) {
    _sketches.push_back(other._sketches[row]);
    _hash_functions_for_indices.push_back(other._hash_functions_for_indices[row]);
    _hash_functions_for_signs.push_back(other._hash_functions_for_signs[row]);
  }
}

template <class T>
void CountSketch<T>::add(const CountSketch& other) {
  if (other._sketches.size() != _sketches.size()) {
    throw std::length_error(
        "Cannot add count sketches that have different number of sketch vectors.");
  }
  if (other.rowLength() != rowLength()) {
    throw std::length_error("Cannot add count sketches of different sizes.");
  }
  for (size_t row = 0; row < _sketches.size(); row++) {
    std::transform(_sketches[row].begin(), _sketches[row].end(), other._sketches[row].begin(),
                   _sketches[row].begin(), [](T own, T theirs) { return own + theirs; });
  }
}

template <class T>
void CountSketch<T>::sketch(const T* data, uint32_t size) {
  forEachBlock(size, [&](uint32_t begin, uint32_t end) {
    uint32_t cells[kBlock];
    for (uint32_t row = 0; row < numSketches(); row++) {
      fetchCells(row, begin, end, cells);
      for (uint32_t i = begin; i < end; i++) {
        // Threads meet in the same cells; atomic adds keep every contribution.
        std::atomic_ref<T> cell(_sketches[row][cells[i - begin]]);
        cell.fetch_add(hashSign(row, i) * data[i], std::memory_order_relaxed);
      }
    }
  });
}

template <class T>
void CountSketch<T>::fetchCells(uint32_t row, uint32_t begin, uint32_t end, uint32_t* cells) const {
  for (uint32_t i = begin; i < end; i++) {
    cells[i - begin] = hashIndex(row, i);
    __builtin_prefetch(&_sketches[row][cells[i - begin]]);
  }
}

template class CountSketch<float>;

}  // namespace kestrin::compression
