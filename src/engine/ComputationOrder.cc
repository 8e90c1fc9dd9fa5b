/*
 * Works out the order in which a model's computations run, by walking back from the outputs of its
 * losses. The walk first counts how many input slots refer to each computation, then releases a
 * computation once all its consumers have been visited. Reversing that sequence puts inputs before
 * consumers. The checks on loss outputs must come before the walk, and those on model inputs and
 * outputs use its result.
 */
#include "engine/ComputationOrder.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace kestrin::vorn {

namespace {

// The distinct computations the losses write gradients into, in order.
ComputationList lossOutputs(const std::vector<LossPtr>& losses) {
  ComputationList outputs;
  std::unordered_set<const Computation*> seen;
  for (const LossPtr& loss : losses) {
    for (ComputationPtr& output : loss->outputsUsed()) {
      if (!seen.insert(output.get()).second) {
        throw std::invalid_argument(
            "Two loss functions cannot be applied to the same computation.");
      }
      outputs.push_back(std::move(output));
    }
  }
  return outputs;
}

// Every computation after all of its consumers.
ComputationList consumersFirst(const ComputationList& loss_outputs, DependentCounts& counts) {
  ComputationList visited_order;
  std::deque<ComputationPtr> queue(loss_outputs.begin(), loss_outputs.end());
  while (!queue.empty()) {
    ComputationPtr computation = std::move(queue.front());
    queue.pop_front();
    for (const ComputationPtr& input : computation->inputs()) {
      // Each input slot takes away one count, so a computation is queued once, when its last
      // consumer has been visited. If one consumer reads x in two slots, x starts at 2 and is
      // queued at the second. The lookup finds every input because the counts were made from the
      // same roots.
      if (--counts.at(input.get()) == 0) {
        queue.push_back(input);
      }
    }
    visited_order.push_back(std::move(computation));
  }
  return visited_order;
}

}  // namespace

DependentCounts countDependentComputations(const ComputationList& roots) {
  // An explicit stack replaces recursion, so a deep graph cannot exhaust the call stack. Slots are
  // counted on every edge, but a computation is expanded only on its first visit. A root gets an
  // entry only if something reads it.
  DependentCounts counts;
  std::unordered_set<const Computation*> visited;
  std::vector<const Computation*> pending;
  for (const ComputationPtr& root : roots) {
    if (visited.insert(root.get()).second) {
      pending.push_back(root.get());
    }
  }
  while (!pending.empty()) {
    const Computation* computation = pending.back();
    pending.pop_back();
    for (const ComputationPtr& input : computation->inputs()) {
      counts[input.get()]++;
      if (visited.insert(input.get()).second) {
        pending.push_back(input.get());
      }
    }
  }
  return counts;
}

ComputationList computationOrder(const ComputationList& inputs, const ComputationList& outputs,
                                 const std::vector<LossPtr>& losses) {
  ComputationList loss_outputs = lossOutputs(losses);
  DependentCounts counts = countDependentComputations(loss_outputs);
  for (const ComputationPtr& output : loss_outputs) {
    // Loss outputs start in the queue. One that also fed another computation would be queued a
    // second time when its count reached zero.
    if (counts.contains(output.get())) {
      throw std::invalid_argument(
          "Computations used in loss functions must not be inputs to any "
          "further ops. Found computation that is used in a loss function and "
          "as an input to another computation.");
    }
  }

  ComputationList visited_order = consumersFirst(loss_outputs, counts);
  ComputationList order;
  std::vector<bool> input_used(inputs.size(), false);
  // Walked backwards, consumers-first becomes inputs-first: for x read by a and a read by b, the
  // visit order b, a, x yields a, b. The leaf x is only matched against the model's inputs, not
  // added.
  for (auto it = visited_order.rbegin(); it != visited_order.rend(); ++it) {
    if (!(*it)->inputs().empty()) {
      order.push_back(*it);
      continue;
    }
    bool found = false;
    // The search goes on after a match, so an input listed twice has both of its entries marked as
    // used.
    for (size_t i = 0; i < inputs.size(); i++) {
      if (inputs[i] == *it) {
        input_used[i] = true;
        found = true;
      }
    }
    if (!found) {
      throw std::invalid_argument(
          "Model computation depends on an input that is not present in the "
          "list of inputs to the model.");
    }
  }

  auto unused = std::find(input_used.begin(), input_used.end(), false);
  if (unused != input_used.end()) {
    throw std::invalid_argument("The input passed at index " +
                                std::to_string(unused - input_used.begin()) +
                                " was not used by any computation in the model.");
  }

  // Only computations with inputs are in this set, so a model input named as an output is refused
  // as well.
  std::unordered_set<const Computation*> ordered;
  for (const ComputationPtr& computation : order) {
    ordered.insert(computation.get());
  }
  for (const ComputationPtr& output : outputs) {
    if (!ordered.contains(output.get())) {
      throw std::invalid_argument(
          "Model contains an output that is not found in the computation "
          "graph created from traversing backward from the specified loss "
          "functions.");
    }
  }
  return order;
}

}  // namespace kestrin::vorn
