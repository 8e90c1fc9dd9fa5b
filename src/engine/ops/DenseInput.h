#pragma once

#include <cstdint>

#include "engine/Computation.h"

namespace kestrin::vorn {

// Sample `index_in_batch` of the first input, for ops that read it by
// position; a sparse vector is refused with "<op_label> expects a dense
// input.".
VornVector& denseInputVector(const ComputationList& inputs, uint32_t index_in_batch,
                             const char* op_label);

}  // namespace kestrin::vorn
