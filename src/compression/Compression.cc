#include "compression/Compression.h"

#include <stdexcept>

#include "compression/Sizes.h"
#include "compression/WireFormat.h"
#include "compression/WireReader.h"
#include "utils/Ascii.h"
#include "utils/parsing/Validation.h"

namespace kestrin::compression {

namespace {

template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
// Spelled out: clang 16 does not deduce an aggregate's template arguments.
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

// What joining asks of the machine is named after the list the caller gave.
constexpr const char* kJoinedName = "compressed_vectors";

// What a vector holds in memory. A count sketch row carries two hash tables
// of 16 KiB where its buffer has eight bytes of seeds, so a copy can need
// far more than the buffers that were read.
uint64_t heldBytes(const DragonVector<float>& vector) {
  return util::arrayBytes({vector.size()}, sizeof(uint32_t) + sizeof(float), kJoinedName);
}

uint64_t heldBytes(const CountSketch<float>& vector) {
  return util::arrayBytes({vector.numSketches()},
                          CountSketch<float>::rowBytes(static_cast<uint32_t>(vector.size())),
                          kJoinedName);
}

// While an extension moves the joined vector's storage to its grown one, the
// old array of one of its fields still stands: a DragonVector's values, a
// count sketch's hash tables of one kind.
uint64_t movedBytes(const DragonVector<float>& joined) {
  return util::arrayBytes({joined.size()}, sizeof(float), kJoinedName);
}

uint64_t movedBytes(const CountSketch<float>& joined) {
  return util::arrayBytes({joined.numSketches()}, sizeof(hashing::UniversalHash), kJoinedName);
}

// Whether extending the joined vector, which keeps the first one's size,
// with `next` goes ahead instead of being refused with its own message.
bool joins(const DragonVector<float>& first, const DragonVector<float>& next) {
  return next.uncompressedSize() <= first.uncompressedSize();
}

bool joins(const CountSketch<float>& first, const CountSketch<float>& next) {
  return next.size() == first.size();
}

template <class Vector>
uint64_t joinedBytes(const Vector& first, const std::vector<AnyCompressedVector>& vectors) {
  uint64_t held = heldBytes(first);
  uint64_t moved = movedBytes(first);
  uint64_t moving = 0;
  for (size_t i = 1; i < vectors.size(); i++) {
    const Vector* next = std::get_if<Vector>(&vectors[i]);
    if (next == nullptr || !joins(first, *next)) {
      break;
    }
    moving = moved;
    // Each term is below 2^40, so no sum wraps before the limit refuses it.
    held = util::arrayBytes({held + heldBytes(*next)}, 1, kJoinedName);
    moved += movedBytes(*next);
  }
  return util::arrayBytes({held + moving}, 1, kJoinedName);
}

}  // namespace

uint64_t concatBytes(const std::vector<AnyCompressedVector>& vectors) {
  if (vectors.empty()) {
    return 0;
  }
  // The copy of the first vector grows by every one after it up to the
  // first that is refused, whose refusal keeps its message.
  return std::visit([&](const auto& first) { return joinedBytes(first, vectors); },
                    vectors.front());
}

AnyCompressedVector compress(const float* data, size_t size, const std::string& compression_scheme,
                             float compression_density, uint32_t seed_for_hashing,
                             uint32_t sample_population_size) {
  std::string scheme = ascii::toLower(compression_scheme);
  if (scheme == "dragon") {
    return DragonVector<float>(data, denseSize(size), seed_for_hashing, sample_population_size,
                               compression_density);
  }
  if (scheme == "count_sketch") {
    const uint32_t dense_size = denseSize(size);
    // The rows are refused with their seeds, before the seeds are made.
    const uint32_t row_length = CountSketch<float>::rowLengthFor(dense_size, compression_density);
    CountSketch<float>::checkRowsBytes(sample_population_size, row_length, sizeof(uint32_t),
                                       "sample_population_size");
    std::vector<uint32_t> seeds(sample_population_size);
    for (uint32_t row = 0; row < sample_population_size; row++) {
      seeds[row] = seed_for_hashing + row;
    }
    return CountSketch<float>(data, dense_size, sample_population_size, seeds, seeds,
                              compression_density);
  }
  throw std::invalid_argument("Invalid compression scheme specified.");
}

AnyCompressedVector deserialize(const char* buffer, size_t length) {
  switch (WireReader(buffer, length).readWord("scheme tag")) {
    case kDragonTag:
      return DragonVector<float>(buffer, length);
    case kCountSketchTag:
      return CountSketch<float>(buffer, length);
    default:
      throw std::invalid_argument(
          "Compression Scheme not supported. Only supports dragon and count_sketch");
  }
}

AnyCompressedVector concat(const std::vector<AnyCompressedVector>& vectors) {
  if (vectors.empty()) {
    throw std::logic_error("No compressed vectors provided for concatenating.");
  }
  util::checkedArrayBytes({concatBytes(vectors)}, 1, kJoinedName);
  AnyCompressedVector result = vectors.front();
  auto extend = Overloaded{
      [](DragonVector<float>& joined, const DragonVector<float>& next) { joined.extend(next); },
      [](CountSketch<float>& joined, const CountSketch<float>& next) { joined.extend(next); },
      [](DragonVector<float>&, const CountSketch<float>&) {
        throw std::invalid_argument("Cannot extend a DragonVector with a CountSketch");
      },
      [](CountSketch<float>&, const DragonVector<float>&) {
        throw std::invalid_argument("Cannot extend a CountSketch with a DragonVector");
      },
  };
  for (size_t i = 1; i < vectors.size(); i++) {
    std::visit(extend, result, vectors[i]);
  }
  return result;
}

const CompressedVector<float>& asCompressedVector(const AnyCompressedVector& vector) {
  return std::visit([](const auto& held) -> const CompressedVector<float>& { return held; },
                    vector);
}

}  // namespace kestrin::compression
