/*
 * Supplies base class behaviour: explanation maps are refused with an exception, and
 * applyStateless runs apply with a temporary State discarded on return.
 */
#include "data/Transformation.h"

#include <stdexcept>

#include "data/State.h"

namespace kestrin::data {

void Transformation::buildExplanationMap(const ColumnMap&, State&, ExplanationMap&) const {
  throw std::runtime_error("RCA is not supported for this transformation.");
}

ColumnMap Transformation::applyStateless(ColumnMap columns) const {
  State state;
  return apply(std::move(columns), state);
}

}  // namespace kestrin::data
