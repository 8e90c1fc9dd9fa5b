#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/sampling/NeuronIndex.h"
#include "hashtable/SampledHashTable.h"

namespace kestrin::vorn {

// How a sparse fully connected layer chooses its active neurons: an
// immutable record that builds the layer's neuron index, shared freely
// between layers and threads. Its only stored form is the binary one, under
// each kind's registered qualified name; the base contributes no bytes.
class SamplingConfig {
 public:
  // A new, empty index for a layer of `dim` outputs over inputs of
  // `input_dim`; the layer fills it from its weights. Draws process-wide
  // seeds.
  virtual std::shared_ptr<NeuronIndex> makeNeuronIndex(uint32_t dim, uint32_t input_dim) const = 0;

  // The bytes `makeNeuronIndex(dim, input_dim)` and the index's first
  // build allocate, for the memory check of a layer a caller sized; a size
  // past util::arrayBytes' bound is refused naming `name`. The hash
  // function's own count refuses, with its constructor's messages, the
  // sizes the constructor refuses before drawing (a zero size, a product
  // past 32 bits).
  virtual uint64_t indexBytes(uint32_t dim, uint32_t input_dim, const std::string& name) const = 0;

  virtual ~SamplingConfig() = default;

 protected:
  // The empty table of an LSH index, seeded with the next process-wide seed.
  static std::shared_ptr<hashtable::SampledHashTable> makeSampledHashTable(uint64_t num_tables,
                                                                           uint64_t reservoir_size,
                                                                           uint64_t range);

  // What an LSH index of `dim` neurons over the table `makeSampledHashTable`
  // makes holds, and what its build takes, beyond its hash function.
  static uint64_t lshIndexBytes(uint32_t dim, uint64_t num_tables, uint64_t reservoir_size,
                                uint64_t range, const std::string& name);
};

using SamplingConfigPtr = std::shared_ptr<SamplingConfig>;

}  // namespace kestrin::vorn
