/*
 * Answers a query by copying the sample's sparse labels to the output and filling the rest from a
 * stored shuffle, at a position derived from the input. The shuffle is the whole state: queries
 * only read it, so they need no lock or scratch memory. Both archive forms store it, and both
 * readers check its ids before an object takes it over.
 */
#include "archive/BinaryArchives.h"

#include "engine/sampling/RandomSampler.h"

#include <cereal/types/vector.hpp>

#include <algorithm>
#include <bit>

#include "archive/ArchiveTree.h"
#include "engine/sampling/NeuronOrder.h"

namespace kestrin::vorn {

namespace {

// NeuronIndex::fromArchive compares against the same word; if the two differed, a saved sampler
// would read back as no index.
const std::string kRandomSamplerType = "random_sampler";

}  // namespace

RandomSampler::RandomSampler(uint32_t dim) : _rand_neurons(shuffledNeurons(dim)) {}

std::shared_ptr<RandomSampler> RandomSampler::fromArchive(const ar::Archive& archive) {
  auto rand_neurons = archive.getAs<std::vector<uint32_t>>("rand_neurons");
  checkStoredNeurons(rand_neurons);
  std::shared_ptr<RandomSampler> sampler(new RandomSampler());
  sampler->_rand_neurons = std::move(rand_neurons);
  return sampler;
}

void RandomSampler::query(const VornVector& input, VornVector& output,
                          const VornVector* labels) const {
  uint32_t n = output.len;
  uint32_t written = 0;
  if (labels != nullptr && !labels->isDense()) {
    // Labels beyond n are dropped; with n or more of them, no room is left for the run.
    written = std::min(labels->len, n);
    std::copy_n(labels->active_neurons, written, output.active_neurons);
  }

  size_t m = _rand_neurons.size();
  // An empty list would make the modulo below divide by zero.
  if (m == 0) {
    return;
  }
  uint32_t bits = input.len > 0 ? std::bit_cast<uint32_t>(input.activations[0]) : 0;
  size_t start = mixStart(bits) % m;
  // One run from the start, wrapping once at the end of the list.
  uint32_t* out = output.active_neurons + written;
  size_t remaining = n - written;
  // With m = 10, start = 8 and 5 places left, positions 8 and 9 are copied first, then 0 .. 2. The
  // cap of m on the second copy keeps it from reading past the list.
  size_t first_part = std::min(m - start, remaining);
  std::copy_n(_rand_neurons.data() + start, first_part, out);
  std::copy_n(_rand_neurons.data(), std::min(remaining - first_part, m), out + first_part);
}

uint64_t RandomSampler::queryBytes(uint32_t, uint32_t) const {
  // The run is copied into the output in place.
  return 0;
}

ar::ArchivePtr RandomSampler::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str(kRandomSamplerType));
  map->set("rand_neurons", ar::vecU32(_rand_neurons));
  return map;
}

template <class Archive>
void RandomSampler::save(Archive& archive) const {
  archive(_rand_neurons);
}

template <class Archive>
void RandomSampler::load(Archive& archive) {
  std::vector<uint32_t> rand_neurons;
  archive(rand_neurons);
  // Throws while the list is still local, so a refused archive leaves the member as it was.
  checkStoredNeurons(rand_neurons);
  _rand_neurons = std::move(rand_neurons);
}

KESTRIN_AR_INSTANTIATE_SAVE_LOAD(RandomSampler)

}  // namespace kestrin::vorn

// The registered string is what binary archives store to identify the type, so it must stay as it
// is even though the C++ namespace differs.
CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::RandomSampler, "kestrin::vorn::nn::RandomSampler")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::vorn::NeuronIndex, kestrin::vorn::RandomSampler)
