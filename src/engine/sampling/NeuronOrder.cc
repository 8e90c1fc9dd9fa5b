/*
 * Builds the shuffled list of neuron ids and checks the range of one read from an archive.
 */
#include "engine/sampling/NeuronOrder.h"

#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

#include "utils/random/GlobalRandom.h"
#include "utils/random/Random.h"

namespace kestrin::vorn {

std::vector<uint32_t> shuffledNeurons(uint32_t dim) {
  std::vector<uint32_t> neurons(dim);
  std::iota(neurons.begin(), neurons.end(), 0U);
  // The generator is local, so a call draws just its seed from the process-wide source.
  std::mt19937 generator(global_random::nextSeed());
  random::shuffle(neurons.begin(), neurons.end(), generator);
  return neurons;
}

void checkStoredNeurons(const std::vector<uint32_t>& neurons) {
  for (uint32_t neuron : neurons) {
    // The list's own length is the bound: {0, 3, 1} is refused because 3 is not below 3.
    if (neuron >= neurons.size()) {
      throw std::runtime_error("Corrupt archive: a neuron index lists neuron " +
                               std::to_string(neuron) + " among only " +
                               std::to_string(neurons.size()) + " neurons.");
    }
  }
}

}  // namespace kestrin::vorn
