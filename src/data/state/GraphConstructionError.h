#pragma once

#include <stdexcept>
#include <string>

namespace kestrin::automl {

// A lookup in the stored graph that the featurization expected to succeed.
class GraphConstructionError : public std::runtime_error {
 public:
  explicit GraphConstructionError(const std::string& detail)
      : std::runtime_error("The model's stored graph is in an unexpected state: " + detail) {}
};

}  // namespace kestrin::automl
