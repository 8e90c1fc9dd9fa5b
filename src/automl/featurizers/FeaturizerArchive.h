#pragma once

#include <stdexcept>
#include <string>

#include "data/state/State.h"
#include "data/transformations/Transformation.h"

// Checks of the featurizers' binary loads: every operation runs a chain with
// the State, so an empty pointer in either is a corrupt file.
namespace kestrin::automl {

inline void requireTransformation(const data::TransformationPtr& transformation,
                                  const std::string& role) {
  if (!transformation) {
    throw std::invalid_argument("Corrupt archive: a featurizer holds no " + role +
                                " transformation.");
  }
}

inline void requireState(const data::StatePtr& state) {
  if (!state) {
    throw std::invalid_argument("Corrupt archive: a featurizer holds no transformation state.");
  }
}

}  // namespace kestrin::automl
