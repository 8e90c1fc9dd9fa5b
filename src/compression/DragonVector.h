#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compression/CompressedVector.h"
#include "hashing/UniversalHash.h"

namespace kestrin::compression {

// Keeps the entries whose magnitude exceeds a threshold estimated from a
// random sample, each as an (index, value) pair in a hash-addressed slot.
// Every stored index is below the uncompressed size; a slot that no entry
// reached holds index 0 and value 0.
template <class T>
class DragonVector final : public CompressedVector<T> {
 public:
  static constexpr uint32_t kMinSketchSize = 10;

  DragonVector();

  // Needs size ≥ 1 and 1 ≤ trunc(sample_population_size × compression_density)
  // ≤ sample_population_size.
  DragonVector(const T* data, uint32_t size, uint32_t seed_for_hashing,
               uint32_t sample_population_size, float compression_density);
  DragonVector(const std::vector<T>& data, uint32_t seed_for_hashing,
               uint32_t sample_population_size, float compression_density);

  // Reads the DragonVector layout from a buffer of `length` bytes, whatever
  // its tag word holds (deserialize dispatches on the tag); bytes after the
  // layout (the padding of buffers gathered to one length) are not read.
  DragonVector(const char* buffer, size_t length);

  T get(uint32_t index) const final;
  // Overwrites the slot of index; the index must be below uncompressedSize().
  void set(uint32_t index, T value) final;
  // Keeps the seed.
  void clear() final;
  // Adds every stored pair in slot order, so an extension decompresses to the
  // sum of its parts.
  std::vector<T> decompress() const final;
  bool isAllReducible() const final { return false; }
  uint32_t uncompressedSize() const final { return _uncompressed_size; }
  size_t size() const final { return _indices.size(); }
  void serialize(char* out) const final;
  uint32_t serializedSize() const final;

  // Appends the other's pairs and keeps this vector's uncompressed size;
  // refuses an other of a larger one, whose indices could lie beyond it.
  void extend(const DragonVector& other);

  uint32_t seed() const { return _slot_hash.seed(); }

  // Replaces the slots with sketch_size slots holding the entries of data
  // whose magnitude is strictly above threshold. A slot reached by several
  // entries keeps the one with the largest index.
  void sketchVector(const T* data, uint32_t size, uint32_t sketch_size, T threshold);

  // The smallest of the trunc(sample_population_size × compression_density)
  // largest magnitudes among sample_population_size entries drawn uniformly.
  static T estimateThreshold(const T* data, uint32_t size, uint32_t seed_for_hashing,
                             uint32_t sample_population_size, float compression_density);

  // What sketchVector of sketch_size slots holds, and what estimateThreshold
  // of sample_population_size samples holds: each is refused, naming what
  // set it, when the machine cannot give it.
  static uint64_t sketchBytes(uint32_t sketch_size, const char* name);
  static uint64_t sampleBytes(uint32_t sample_population_size);
  // What decompress holds, which it refuses, naming "uncompressed_size",
  // when the machine cannot give it.
  uint64_t decompressedBytes() const;

 private:
  struct Contents;
  explicit DragonVector(Contents contents);
  static Contents readBuffer(const char* buffer, size_t length);
  // Refuses a sketch of more slots than the machine can give, naming what
  // set their number.
  static void checkSketchBytes(uint32_t sketch_size, const char* name);
  // The count of largest samples the threshold is the least of, refusing
  // an empty input, a count outside [1, sample_population_size] and more
  // samples than the machine can give.
  static uint32_t checkedSampleCount(uint32_t size, uint32_t sample_population_size,
                                     float compression_density);

  size_t slotOf(uint32_t index) const { return _slot_hash.hashKey(index) % _indices.size(); }

  std::vector<uint32_t> _indices;
  std::vector<T> _values;
  uint32_t _uncompressed_size = 0;
  // Built once from seed_for_hashing, which it also keeps.
  hashing::UniversalHash _slot_hash;
};

}  // namespace kestrin::compression
