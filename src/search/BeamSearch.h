#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kestrin::search {

// A label per step and the path's cost: the summed negative natural logs of
// its label and transition probabilities.
using BeamPath = std::pair<std::vector<uint32_t>, float>;

// Row-major floats with their extents, read in place.
struct FloatArrayView {
  const float* data;
  std::vector<size_t> shape;
};

// The at most `beam_size` cheapest label paths through `steps` x `dim`
// probabilities under the `dim` x `dim` transition matrix (row: previous
// label), cheapest first. A candidate enters a full beam only with a cost
// strictly below the worst held.
std::vector<BeamPath> beamSearch(const float* probabilities, uint32_t steps, uint32_t dim,
                                 const float* transitions, uint32_t beam_size);

// beamSearch of every sequence of a (batch, steps, dim) array, in parallel,
// after checking the shapes and the beam size.
std::vector<std::vector<BeamPath>> beamSearchBatch(const FloatArrayView& probabilities,
                                                   const FloatArrayView& transitions,
                                                   uint32_t beam_size);

}  // namespace kestrin::search
