// The memory checks of the compressed vectors, each held to what its work
// allocates.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "allocations/AllocationTable.h"
#include "compression/Compression.h"
#include "compression/CountSketch.h"
#include "compression/DragonVector.h"

namespace kestrin {
namespace compression_allocations {

using compression::AnyCompressedVector;
using compression::CountSketch;
using compression::DragonVector;

// A gradient of `size` distinct values, so that a DragonVector keeps as
// many as its slots allow.
std::shared_ptr<const std::vector<float>> gradient(size_t size) {
  auto values = std::make_shared<std::vector<float>>(size);
  for (size_t i = 0; i < size; i++) {
    (*values)[i] = static_cast<float>(i % 1000) - 500.0f;
  }
  return values;
}

std::shared_ptr<const std::vector<char>> bufferOf(const AnyCompressedVector& vector) {
  const auto& compressed = compression::asCompressedVector(vector);
  auto buffer = std::make_shared<std::vector<char>>(compressed.serializedSize());
  compressed.serialize(buffer->data());
  return buffer;
}

testing::CountedCall concatRow(const char* check, std::vector<AnyCompressedVector> list) {
  auto vectors = std::make_shared<const std::vector<AnyCompressedVector>>(std::move(list));
  return {check, compression::concatBytes(*vectors), [vectors] { compression::concat(*vectors); }};
}

TEST(CompressionAllocations, CompressedVectorChecksCountWhatTheyAllocate) {
  const auto data = gradient(1 << 20);
  const uint32_t size = 1 << 20;
  const std::vector<uint32_t> seeds = {1, 2, 3, 4, 5, 6, 7, 8};
  // One row of half the entries' cells: a prototype row copied into place
  // would be held beside it.
  const uint32_t long_row = CountSketch<float>::rowLengthFor(size, 0.5f);
  // A sketch of many short rows, whose hash tables dwarf their cells.
  const uint32_t short_size = 1 << 12;
  const uint32_t short_row = CountSketch<float>::rowLengthFor(short_size, 0.01f);
  const AnyCompressedVector sketch =
      compression::compress(data->data(), size, "count_sketch", 0.25f, 1, 4);
  const auto sketch_buffer = bufferOf(sketch);
  const AnyCompressedVector dragon =
      compression::compress(data->data(), size, "dragon", 0.25f, 1, 1000);
  const uint32_t threshold_slots = 1 << 18;
  const std::vector<testing::CountedCall> table = {
      {"CountSketch num_sketches", CountSketch<float>::rowsBytes(1, long_row, 0, "num_sketches"),
       [&] { CountSketch<float>(data->data(), size, 1, seeds, seeds, 0.5f); }},
      {"compress sample_population_size",
       CountSketch<float>::rowsBytes(200, short_row, sizeof(uint32_t), "sample_population_size"),
       [&] { compression::compress(data->data(), short_size, "count_sketch", 0.01f, 1, 200); }},
      {"CountSketch row count", CountSketch<float>::loadBytes(4, sketch_buffer->size()),
       [&] { compression::deserialize(sketch_buffer->data(), sketch_buffer->size()); }},
      {"CountSketch uncompressed_size", std::get<CountSketch<float>>(sketch).decompressedBytes(),
       [&] { compression::asCompressedVector(sketch).decompress(); }},
      {"DragonVector compression_density",
       DragonVector<float>::sketchBytes(threshold_slots, "compression_density"),
       [&] { DragonVector<float>().sketchVector(data->data(), size, threshold_slots, 100.0f); }},
      {"DragonVector sample_population_size", DragonVector<float>::sampleBytes(1 << 22),
       [&] { DragonVector<float>::estimateThreshold(data->data(), size, 1, 1 << 22, 0.5f); }},
      {"DragonVector uncompressed_size", std::get<DragonVector<float>>(dragon).decompressedBytes(),
       [&] { compression::asCompressedVector(dragon).decompress(); }},
  };
  testing::expectCountsHold(table);
}

// Joining grows the copy of the first vector by each of the others; while
// the last one joins, the storage it grows from still stands.
TEST(CompressionAllocations, ConcatCountsTheJoinedVectorAndWhatItMovesFrom) {
  const auto data = gradient(1 << 18);
  const uint32_t size = 1 << 18;
  const AnyCompressedVector rows =
      compression::compress(data->data(), size, "count_sketch", 1e-3f, 1, 100);
  const AnyCompressedVector cells =
      compression::compress(data->data(), size, "count_sketch", 0.5f, 1, 2);
  const AnyCompressedVector dragon =
      compression::compress(data->data(), size, "dragon", 0.5f, 1, 1000);
  const AnyCompressedVector other_dragon =
      compression::compress(data->data(), size, "dragon", 0.5f, 2, 1000);
  const std::vector<testing::CountedCall> table = {
      concatRow("concat compressed_vectors, sketch rows", {rows, rows, rows}),
      concatRow("concat compressed_vectors, sketch cells", {cells, cells, cells}),
      concatRow("concat compressed_vectors, dragon", {dragon, other_dragon, dragon}),
      concatRow("concat compressed_vectors, one vector", {dragon}),
  };
  testing::expectCountsHold(table);
  // What the vectors from a refused one on would add is not asked for: the
  // refusal keeps its own message.
  EXPECT_EQ(compression::concatBytes({rows, rows, dragon, rows}),
            compression::concatBytes({rows, rows}));
  EXPECT_EQ(compression::concatBytes({rows, rows, cells}), compression::concatBytes({rows, rows}));
}

}  // namespace compression_allocations
}  // namespace kestrin
