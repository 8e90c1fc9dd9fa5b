#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/Computation.h"
#include "vector/VornVector.h"

namespace kestrin::vorn::metrics {

// A measure of a model's outputs against its labels, accumulated sample by
// sample over the batches the model has just run and read between batches.
//
// `record` runs concurrently for different samples of one batch on the same
// object, so every count is atomic and no lock is taken; everything else runs
// between batches, when no `record` is in flight.
class Metric {
 public:
  virtual ~Metric() = default;

  // Adds sample `index_in_batch` of the current batch to the counts.
  virtual void record(uint32_t index_in_batch) = 0;

  virtual void reset() = 0;

  // The metric over every sample recorded since the last reset.
  virtual float value() const = 0;

  virtual float worst() const = 0;

  // Whether value `a` is strictly better than value `b`.
  virtual bool betterThan(float a, float b) const = 0;

  // Empty until a collection gives the metric the key it was passed under.
  const std::string& name() const { return _name; }
  void setName(std::string name) { _name = std::move(name); }

 protected:
  // Refuses a computation without a batch, or a sample past its batch: a
  // validation batch may come with labels of another batch size.
  static void checkSample(const ComputationPtr& computation, uint32_t index_in_batch);

  // Sample `index_in_batch` of the computation's current batch, checked.
  static const VornVector& sample(const ComputationPtr& computation, uint32_t index_in_batch);

 private:
  std::string _name;
};

using MetricPtr = std::shared_ptr<Metric>;

// Metrics by the name their values appear under in the history.
using MetricMap = std::unordered_map<std::string, MetricPtr>;

}  // namespace kestrin::vorn::metrics
