/*
 * Compresses a dense vector into hash-addressed slots of index and value, and reads, writes and
 * merges that form. Construction from dense data estimates a magnitude threshold from seeded
 * samples, then sketchVector hashes each entry above it into a slot. One seed drives both the
 * sampling and the slot hash, and it travels in the buffer so a reader can find slots again. get
 * and set go through the hash, whereas decompress ignores it and walks the stored pairs. That walk
 * writes without bounds checks, so readBuffer, set and extend each refuse indices beyond the
 * uncompressed size.
 */
#include "compression/DragonVector.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <random>
#include <stdexcept>

#include "compression/Sizes.h"
#include "compression/WireFormat.h"
#include "compression/WireReader.h"
#include "compression/WireWriter.h"
#include "utils/ParallelLoop.h"
#include "utils/parsing/Validation.h"
#include "utils/random/Random.h"

namespace kestrin::compression {

// Holds the parsed fields until they have passed every check, so the private constructor only has
// to move them into place.
template <class T>
struct DragonVector<T>::Contents {
  std::vector<uint32_t> indices;
  std::vector<T> values;
  uint32_t uncompressed_size;
  uint32_t seed;
};

// With no slots and size 0, get returns 0 for any index and set throws.
template <class T>
DragonVector<T>::DragonVector() : _slot_hash(0) {}

template <class T>
DragonVector<T>::DragonVector(const T* data, uint32_t size, uint32_t seed_for_hashing,
                              uint32_t sample_population_size, float compression_density)
    : _slot_hash(seed_for_hashing) {
  // Both sizes are refused before the sampling, whose work the samples set.
  checkedSampleCount(size, sample_population_size, compression_density);
  // The floor of kMinSketchSize slots is itself capped by the input size. At density 0.0625, 100
  // entries scale to 6 slots and are raised to 10; at density 0.5, 4 entries scale to 2 and are
  // raised to 4.
  uint32_t sketch_size =
      std::max(std::min(size, kMinSketchSize), scaledCount(size, compression_density));
  checkSketchBytes(sketch_size, "compression_density");
  T threshold =
      estimateThreshold(data, size, seed_for_hashing, sample_population_size, compression_density);
  sketchVector(data, size, sketch_size, threshold);
}

// denseSize refuses a length beyond 32 bits before the delegated constructor could see it
// truncated.
template <class T>
DragonVector<T>::DragonVector(const std::vector<T>& data, uint32_t seed_for_hashing,
                              uint32_t sample_population_size, float compression_density)
    : DragonVector(data.data(), denseSize(data.size()), seed_for_hashing, sample_population_size,
                   compression_density) {}

template <class T>
DragonVector<T>::DragonVector(const char* buffer, size_t length)
    : DragonVector(readBuffer(buffer, length)) {}

template <class T>
DragonVector<T>::DragonVector(Contents contents)
    : _indices(std::move(contents.indices)),
      _values(std::move(contents.values)),
      _uncompressed_size(contents.uncompressed_size),
      _slot_hash(contents.seed) {}

template <class T>
typename DragonVector<T>::Contents DragonVector<T>::readBuffer(const char* buffer, size_t length) {
  WireReader reader(buffer, length);
  // The tag is the dispatcher's concern: this reads the layout whatever it says.
  reader.readWord("scheme tag");
  Contents contents;
  contents.uncompressed_size = reader.readWord("uncompressed size");
  contents.seed = reader.readWord("seed");
  // The count word is an argument of readArray, so it is consumed before the array that follows
  // it.
  contents.indices = reader.readArray<uint32_t>(reader.readWord("index count"), "indices");
  contents.values = reader.readArray<T>(reader.readWord("value count"), "values");
  if (contents.values.size() != contents.indices.size()) {
    throw std::invalid_argument(fmt::format("DragonVector buffer holds {} indices but {} values.",
                                            contents.indices.size(), contents.values.size()));
  }
  // With an uncompressed size of 0 any index at all is refused, which leaves only a buffer without
  // pairs.
  for (uint32_t index : contents.indices) {
    if (index >= contents.uncompressed_size) {
      throw std::invalid_argument(
          fmt::format("DragonVector buffer holds index {}, outside its uncompressed size {}.",
                      index, contents.uncompressed_size));
    }
  }
  return contents;
}

template <class T>
T DragonVector<T>::get(uint32_t index) const {
  // slotOf takes the hash modulo the slot count, so an empty vector must return before reaching
  // it.
  if (_indices.empty()) {
    return 0;
  }
  size_t slot = slotOf(index);
  // Different indices can share a slot, so the stored index decides whether the value belongs to
  // this one. An entry that was dropped or displaced reads as 0.
  return _indices[slot] == index ? _values[slot] : 0;
}

template <class T>
void DragonVector<T>::set(uint32_t index, T value) {
  if (index >= _uncompressed_size) {
    throw std::out_of_range(fmt::format(
        "Index {} is outside the DragonVector's uncompressed size {}.", index, _uncompressed_size));
  }
  // A buffer with a nonzero size but an index count of 0 gets this far, and slotOf would then
  // divide by zero.
  if (_indices.empty()) {
    throw std::logic_error("Cannot set an entry of a DragonVector that has no slots.");
  }
  // Whatever pair held the slot is lost, even one of another index, which get then reports as 0.
  size_t slot = slotOf(index);
  _indices[slot] = index;
  _values[slot] = value;
}

template <class T>
void DragonVector<T>::clear() {
  _uncompressed_size = 0;
  _indices.clear();
  _values.clear();
}

template <class T>
std::vector<T> DragonVector<T>::decompress() const {
  // A buffer's size word alone decides the length, backed by no bytes.
  util::checkedArrayBytes({decompressedBytes()}, 1, "uncompressed_size");
  std::vector<T> dense(_uncompressed_size, 0);
  for (size_t slot = 0; slot < _indices.size(); slot++) {
    // Accumulating matters because an index may occur in several slots after extend. It also lets
    // unreached slots, stored as index 0 and value 0, leave entry 0 unchanged; plain assignment
    // could erase it.
    dense[_indices[slot]] += _values[slot];
  }
  return dense;
}

template <class T>
uint32_t DragonVector<T>::serializedSize() const {
  // The five fixed words are the tag, the uncompressed size, the seed and the two array counts.
  // Ten slots take 20 + 4 × 20 = 100 bytes.
  return checkedBufferSize(5 * kWordBytes +
                           kWordBytes * (uint64_t(_indices.size()) + _values.size()));
}

template <class T>
void DragonVector<T>::serialize(char* out) const {
  // Refuses a layout too long for its 32-bit counts before writing any of it.
  (void)serializedSize();
  // The order of the fields must match readBuffer, which expects a count ahead of each array. No
  // length is passed, so out must have room for serializedSize() bytes.
  WireWriter writer(out);
  writer.writeWord(kDragonTag);
  writer.writeWord(_uncompressed_size);
  writer.writeWord(seed());
  writer.writeArray(_indices);
  writer.writeArray(_values);
}

template <class T>
void DragonVector<T>::extend(const DragonVector& other) {
  // The other's indices lie below its own size, so only a larger one could
  // reach past this vector's decompressed length.
  if (other._uncompressed_size > _uncompressed_size) {
    throw std::invalid_argument(fmt::format(
        "Cannot extend a DragonVector of uncompressed size {} with one of uncompressed size "
        "{}.",
        _uncompressed_size, other._uncompressed_size));
  }
  // Resizing first keeps this correct when other is this vector; reserving
  // exactly keeps the growth to what is added.
  size_t own = _indices.size();
  // Taken before the resize, since other's size would already have grown if it is this vector. Two
  // pairs extended with themselves become four, with slots 0 and 1 copied to 2 and 3.
  size_t added = other._indices.size();
  _indices.reserve(own + added);
  _values.reserve(own + added);
  _indices.resize(own + added);
  _values.resize(own + added);
  std::copy_n(other._indices.begin(), added, _indices.begin() + own);
  std::copy_n(other._values.begin(), added, _values.begin() + own);
}

template <class T>
void DragonVector<T>::sketchVector(const T* data, uint32_t size, uint32_t sketch_size,
                                   T threshold) {
  static_assert(sizeof(T) == sizeof(uint32_t));
  // The slot count is the divisor of the hash below, so it cannot be 0.
  util::validateGreaterThanZero(sketch_size, "sketch_size");
  checkSketchBytes(sketch_size, "sketch_size");
  // A slot's index and value share one word, the index in the high half, so
  // an atomic maximum keeps each pair whole and lets the largest index win
  // however the threads interleave: the result does not depend on them.
  std::vector<uint64_t> slots(sketch_size, 0);
  parallel::forEach(size, [&](size_t i) {
    // A NaN entry fails this comparison and is never stored; a NaN threshold leaves every slot
    // empty.
    if (std::abs(data[i]) > threshold) {
      // Index 3 with value 1.0f packs to 0x000000033F800000. Any pair of index 4 compares greater
      // whatever its value bits, because the high half decides first.
      uint64_t pair = (uint64_t(i) << 32) | std::bit_cast<uint32_t>(data[i]);
      std::atomic_ref<uint64_t> slot(slots[_slot_hash.hashKey(i) % sketch_size]);
      uint64_t held = slot.load(std::memory_order_relaxed);
      // A failed exchange reloads held, so the loop retries only while this pair is still the
      // larger one. Relaxed order is enough because the single word carries the whole pair.
      while (held < pair && !slot.compare_exchange_weak(held, pair, std::memory_order_relaxed)) {
      }
    }
  });
  _indices.resize(sketch_size);
  _values.resize(sketch_size);
  // The plain reads here rely on forEach having finished every iteration. A slot still 0 unpacks
  // to index 0 and value 0.
  for (size_t s = 0; s < sketch_size; s++) {
    _indices[s] = static_cast<uint32_t>(slots[s] >> 32);
    _values[s] = std::bit_cast<T>(static_cast<uint32_t>(slots[s]));
  }
  _uncompressed_size = size;
}

template <class T>
uint64_t DragonVector<T>::decompressedBytes() const {
  return util::arrayBytes({_uncompressed_size}, sizeof(T), "uncompressed_size");
}

// For float this comes to 16 bytes a slot, of which the 8 of the packed word are released when
// sketchVector returns.
template <class T>
uint64_t DragonVector<T>::sketchBytes(uint32_t sketch_size, const char* name) {
  // A slot word while the threads fill it, then its index and value.
  return util::arrayBytes({sketch_size}, sizeof(uint64_t) + sizeof(uint32_t) + sizeof(T), name);
}

template <class T>
void DragonVector<T>::checkSketchBytes(uint32_t sketch_size, const char* name) {
  util::checkedArrayBytes({sketchBytes(sketch_size, name)}, 1, name);
}

template <class T>
uint64_t DragonVector<T>::sampleBytes(uint32_t sample_population_size) {
  return util::arrayBytes({sample_population_size}, sizeof(T), "sample_population_size");
}

template <class T>
uint32_t DragonVector<T>::checkedSampleCount(uint32_t size, uint32_t sample_population_size,
                                             float compression_density) {
  if (size == 0) {
    throw std::invalid_argument("DragonVector cannot compress an empty vector.");
  }
  // Truncation can leave nothing to select: 3 samples at density 0.25 give 0.75, hence 0, and are
  // refused, while 100 samples give 25.
  uint32_t selected = scaledCount(sample_population_size, compression_density);
  if (selected < 1 || selected > sample_population_size) {
    throw std::invalid_argument(fmt::format(
        "Invalid compression_density {} for DragonVector: it keeps {} of {} samples, but "
        "must keep at least 1 and at most sample_population_size.",
        compression_density, selected, sample_population_size));
  }
  util::checkedArrayBytes({sampleBytes(sample_population_size)}, 1, "sample_population_size");
  return selected;
}

template <class T>
T DragonVector<T>::estimateThreshold(const T* data, uint32_t size, uint32_t seed_for_hashing,
                                     uint32_t sample_population_size, float compression_density) {
  const uint32_t selected = checkedSampleCount(size, sample_population_size, compression_density);
  std::mt19937 generator(seed_for_hashing);
  std::vector<T> samples(sample_population_size);
  for (T& sample : samples) {
    // Entries are drawn with replacement, so the population may exceed the input size. An empty
    // input would wrap size - 1 to 4294967295, which checkedSampleCount has ruled out.
    sample = std::abs(data[random::uniformInt<uint32_t>(generator, 0, size - 1)]);
  }
  // NaN samples order last, so the comparison stays a strict weak order.
  auto less = [](T a, T b) { return a < b || (std::isnan(b) && !std::isnan(a)); };
  // With 8 samples and 2 selected this is position 6, which in ascending order is the smaller of
  // the top two. Because selected is at least 1, the position stays before end().
  auto threshold = samples.begin() + (sample_population_size - selected);
  std::nth_element(samples.begin(), threshold, samples.end(), less);
  return *threshold;
}

// The member definitions live in this source file, so another element type needs its own
// instantiation here, and sketchVector requires it to be 4 bytes wide.
template class DragonVector<float>;

}  // namespace kestrin::compression
