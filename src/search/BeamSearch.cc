/*
 * Finds the cheapest label sequences through a grid of probabilities by extending a bounded set of
 * partial paths one step at a time. Each step tries every label on every kept path and holds the
 * best candidates in a heap, which is then drained to give the next step's paths. The batch form
 * checks the shapes once and searches the sequences in parallel, each writing its own result slot.
 */
#include "search/BeamSearch.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "utils/ParallelLoop.h"
#include "utils/parsing/Validation.h"

namespace kestrin::search {

namespace {

// Orders the heap with the costliest candidate on top.
bool lowerCost(const BeamPath& a, const BeamPath& b) { return a.second < b.second; }

float stepCost(const BeamPath& beam, const float* step, const float* transitions, uint32_t dim,
               uint32_t label) {
  // A zero probability makes the cost infinite. With every probability 0.5, the first label costs
  // 0.693 and the second adds 0.693 for itself and 0.693 for its transition, 2.079 in all.
  float cost = beam.second - std::log(step[label]);
  if (!beam.first.empty()) {
    cost = cost - std::log(transitions[size_t(beam.first.back()) * dim + label]);
  }
  return cost;
}

}  // namespace

std::vector<BeamPath> beamSearch(const float* probabilities, uint32_t steps, uint32_t dim,
                                 const float* transitions, uint32_t beam_size) {
  // An empty beam has no worst candidate to compare with.
  util::validateGreaterThanZero(beam_size, "beam_size");
  // One empty path of cost 0 seeds the search, and it is the sole result when there are no steps.
  std::vector<BeamPath> beams = {{{}, 0.0F}};
  std::vector<BeamPath> heap;
  for (uint32_t t = 0; t < steps; t++) {
    const float* step = probabilities + size_t(t) * dim;
    for (uint32_t label = 0; label < dim; label++) {
      for (const BeamPath& beam : beams) {
        float cost = stepCost(beam, step, transitions, dim, label);
        // The negated comparison also turns a NaN cost away from a full heap. Testing before the
        // path is copied spares the copy for rejected candidates.
        if (heap.size() >= beam_size && !(cost < heap.front().second)) {
          continue;
        }
        BeamPath next{beam.first, cost};
        next.first.push_back(label);
        heap.push_back(std::move(next));
        std::push_heap(heap.begin(), heap.end(), lowerCost);
        if (heap.size() > beam_size) {
          std::pop_heap(heap.begin(), heap.end(), lowerCost);
          heap.pop_back();
        }
      }
    }
    // Popped worst first, as the next step visits them.
    beams.clear();
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), lowerCost);
      beams.push_back(std::move(heap.back()));
      heap.pop_back();
    }
  }
  // The last drain left the costliest path in front.
  std::reverse(beams.begin(), beams.end());
  return beams;
}

std::vector<std::vector<BeamPath>> beamSearchBatch(const FloatArrayView& probabilities,
                                                   const FloatArrayView& transitions,
                                                   uint32_t beam_size) {
  if (probabilities.shape.size() != 3) {
    throw std::invalid_argument("probabilities should be 3D array.");
  }
  if (transitions.shape.size() != 2) {
    throw std::invalid_argument("Transition matrix should be 2D array.");
  }
  uint32_t batch = util::checkedNarrow(probabilities.shape[0], "batch size");
  uint32_t steps = util::checkedNarrow(probabilities.shape[1], "steps");
  uint32_t dim = util::checkedNarrow(probabilities.shape[2], "output dimension");
  // stepCost finds a cell at previous label times dim plus label, so other extents would read
  // wrong cells or run past the end.
  if (transitions.shape[0] != dim || transitions.shape[1] != dim) {
    throw std::invalid_argument(
        "transition matrix shape does not match output dimension of probabilities.");
  }
  // Checked ahead of the loop so that a bad size fails before any search starts, and for an empty
  // batch too.
  util::validateGreaterThanZero(beam_size, "beam_size");
  std::vector<std::vector<BeamPath>> results(batch);
  const size_t sequence_size = size_t(steps) * dim;
  parallel::forEach(batch, [&](size_t b) {
    results[b] =
        beamSearch(probabilities.data + b * sequence_size, steps, dim, transitions.data, beam_size);
  });
  return results;
}

}  // namespace kestrin::search
