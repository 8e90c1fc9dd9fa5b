#pragma once

#include "automl/types/CategoricalDataType.h"

namespace kestrin::automl::pax {

// Whether a categorical target holds integer class ids rather than class
// names; fails for a type setting that is neither.
inline bool isIntegerTarget(const CategoricalDataType& type) { return type.isInteger(); }

}  // namespace kestrin::automl::pax
