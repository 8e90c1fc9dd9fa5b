#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/Computation.h"
#include "engine/loss/Loss.h"

namespace kestrin::vorn {

// For every computation reachable from `roots` that something reachable
// reads: the number of input slots that refer to it (two slots of one
// consumer count twice).
using DependentCounts = std::unordered_map<const Computation*, uint32_t>;
DependentCounts countDependentComputations(const ComputationList& roots);

// The non-input computations that the losses' outputs depend on, each after
// every computation it reads; ties are broken by a breadth-first walk back
// from the loss outputs in the losses' order. Refuses graphs where a loss
// output feeds another computation, two losses share an output, a
// computation without inputs is missing from `inputs`, an entry of `inputs`
// is unused, or an entry of `outputs` is not reached.
ComputationList computationOrder(const ComputationList& inputs, const ComputationList& outputs,
                                 const std::vector<LossPtr>& losses);

}  // namespace kestrin::vorn
