#pragma once

#include <cstdint>

#include "automl/pax/PAXBackend.h"

namespace kestrin::automl::pax {

// The id of a label given to a MACH backend, which knows its labels by id
// only: a text fails with std::invalid_argument "Must use integer label.".
uint32_t integerLabel(const Label& label);

}  // namespace kestrin::automl::pax
