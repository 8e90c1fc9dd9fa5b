#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "automl/pax/PAXBackend.h"

namespace kestrin::automl::pax {

// The id of a label given to a MACH backend, which knows its labels by id
// only: a text fails with std::invalid_argument "Must use integer label.".
uint32_t integerLabel(const Label& label);

// Per row, the ids of its labels, each once; every label is checked before
// the result is returned.
std::vector<std::unordered_set<uint32_t>> integerLabelSets(
    const std::vector<std::vector<Label>>& labels);

}  // namespace kestrin::automl::pax
