#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/Computation.h"
#include "engine/ops/Op.h"

namespace kestrin::vorn::python {

// Attaches an op to its input computations and returns the new computation.
using ApplyFunc = std::function<ComputationPtr(const OpPtr& op, const ComputationList& inputs)>;

// Writes the ops of one class as plain Python dictionaries of their
// configuration and parameters, and builds new ops from such dictionaries.
// Parameter arrays are copied both ways, so a dictionary never shares memory
// with an op. Converters are stateless.
class OpConverter {
 public:
  virtual ~OpConverter() = default;

  // A new dictionary starting with "type", or nothing for an op of another
  // class.
  virtual std::optional<pybind11::dict> toParams(const OpPtr& op) const = 0;

  // A new op, named as its class names every new instance, with the function
  // that attaches it; "type" is not read.
  virtual std::pair<OpPtr, ApplyFunc> fromParams(const pybind11::dict& params) const = 0;

  virtual std::string opType() const = 0;

  // The apply function of an op class taking one input; inputs after the
  // first are ignored.
  template <class T>
  static ApplyFunc getUnaryApplyFunc() {
    return [](const OpPtr& op, const ComputationList& inputs) {
      return castForApply<T>(op)->apply(inputs.at(0));
    };
  }

 protected:
  template <class T>
  static std::shared_ptr<T> castForApply(const OpPtr& op) {
    auto typed = std::dynamic_pointer_cast<T>(op);
    if (!typed) {
      throw std::runtime_error("Op type mismatch in apply func.");
    }
    return typed;
  }
};

}  // namespace kestrin::vorn::python
