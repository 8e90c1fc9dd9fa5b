#pragma once

#include <pybind11/pybind11.h>

#include "automl/types/ArgumentMap.h"

namespace kestrin::automl::pax::python {

// The auto-model's free keyword options as a typed option map. Each value's
// Python type fixes its native type once: bool, int (as an unsigned 32-bit
// value), float, str, a list of ints or of tokenizers (an empty list being
// a tokenizer list), or a copy of a NerFeatureConfig; None stores nothing.
// The first entry that fits none of them fails the whole conversion.
ArgumentMap createArgumentMap(const pybind11::dict& options);

}  // namespace kestrin::automl::pax::python
