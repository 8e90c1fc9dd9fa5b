/*
 * Fills a sparse output with the ids of non-empty MACH buckets and tops them up with consecutive
 * buckets when there are too few. A query takes one of two paths: a plain copy that allocates
 * nothing, or a NeuronSet that drops repeats between the two sources. Queries only read the shared
 * index and keep the rest local. The tree form carries just a type word, while the binary form
 * carries the index itself.
 */
#include "archive/BinaryArchives.h"

#include "engine/sampling/MachNeuronIndex.h"

#include <cereal/types/memory.hpp>

#include <bit>
#include <random>
#include <stdexcept>
#include <string>

#include "archive/ArchiveTree.h"
#include "engine/sampling/NeuronSet.h"

namespace kestrin::vorn {

MachNeuronIndex::MachNeuronIndex(dataset::mach::MachIndexPtr mach_index)
    : _mach_index(std::move(mach_index)) {
  if (!_mach_index) {
    throw std::invalid_argument("A MACH neuron index needs a MACH index.");
  }
}

uint64_t MachNeuronIndex::queryBytes(uint32_t num_outputs, uint32_t) const {
  return NeuronSet::allocationBytes(num_outputs);
}

void MachNeuronIndex::query(const VornVector& input, VornVector& output, const VornVector*) const {
  uint32_t n = output.len;
  uint32_t num_buckets = _mach_index->numBuckets();
  // The run below starts below num_buckets - n, which leaves it room for n
  // buckets only when that difference is positive.
  if (n >= num_buckets) {
    throw std::invalid_argument("The MACH neuron index cannot choose " + std::to_string(n) +
                                " active neurons among " + std::to_string(num_buckets) +
                                " buckets; it must be asked for fewer.");
  }

  const auto& nonempty = _mach_index->nonemptyBuckets();
  // The first n in iteration order are taken, so the input has no influence on this path.
  if (nonempty.size() >= n) {
    auto bucket = nonempty.begin();
    for (uint32_t i = 0; i < n; i++, ++bucket) {
      output.active_neurons[i] = *bucket;
    }
    return;
  }

  NeuronSet buckets(n);
  for (uint32_t bucket : nonempty) {
    buckets.insert(bucket);
  }
  uint32_t bits = input.len > 0 ? std::bit_cast<uint32_t>(input.activations[0]) : 0;
  std::mt19937 generator(bits);
  // With 10 buckets and n = 4, start lies in 0 .. 5, and even 5 leaves the five buckets 5 .. 9.
  // The run alone holds more than n distinct ids, so the set reaches n without wrapping.
  uint32_t start = generator() % (num_buckets - n);
  for (uint32_t bucket = start; bucket < num_buckets && buckets.size() < n; bucket++) {
    buckets.insert(bucket);
  }
  std::copy(buckets.ids().begin(), buckets.ids().end(), output.active_neurons);
}

ar::ArchivePtr MachNeuronIndex::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::str("none"));
  return map;
}

template <class Archive>
void MachNeuronIndex::save(Archive& archive) const {
  archive(_mach_index);
}

template <class Archive>
void MachNeuronIndex::load(Archive& archive) {
  dataset::mach::MachIndexPtr mach_index;
  archive(mach_index);
  // Keeps the constructor's rule for loaded objects too, as query dereferences the pointer without
  // a test.
  if (!mach_index) {
    throw std::runtime_error("Corrupt archive: a MACH neuron index has no MACH index.");
  }
  _mach_index = std::move(mach_index);
}

KESTRIN_AR_INSTANTIATE_SAVE_LOAD(MachNeuronIndex)

}  // namespace kestrin::vorn

CEREAL_REGISTER_TYPE_WITH_NAME(kestrin::vorn::MachNeuronIndex, "kestrin::vorn::nn::MachNeuronIndex")
CEREAL_REGISTER_POLYMORPHIC_RELATION(kestrin::vorn::NeuronIndex, kestrin::vorn::MachNeuronIndex)
