#pragma once

#include <memory>
#include <string>

#include "vector/VornVector.h"

// The older metric family: each metric compares one output vector with one
// label vector at a time, outside any model, and is chosen by name.
namespace kestrin::vorn_v1 {

// Counters are atomic, so several threads may record into one metric at
// once; `value`, `summary` and `reset` read or clear each counter on its
// own, not all of them together. Sums are kept in double, since a float sum
// stops absorbing samples once it is 2^24 times larger than they are.
class Metric {
 public:
  virtual ~Metric() = default;

  virtual void record(const VornVector& output, const VornVector& labels) = 0;

  virtual double value() const = 0;

  virtual void reset() = 0;

  // The name and the value, printed.
  virtual std::string summary() const = 0;

  virtual std::string name() const = 0;

  // Where a search for the best value starts.
  virtual double worst() const = 0;

  // Whether `a` is at least as good as `b`.
  virtual bool betterThan(double a, double b) const = 0;
};

using MetricPtr = std::shared_ptr<Metric>;

}  // namespace kestrin::vorn_v1
