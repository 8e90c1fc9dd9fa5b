#include "automl/pax/mach/IntegerLabel.h"

#include <stdexcept>

namespace kestrin::automl::pax {

uint32_t integerLabel(const Label& label) {
  if (const auto* id = std::get_if<uint32_t>(&label)) {
    return *id;
  }
  throw std::invalid_argument("Must use integer label.");
}

}  // namespace kestrin::automl::pax
