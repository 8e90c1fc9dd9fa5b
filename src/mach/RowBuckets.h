#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vector/VornVector.h"

namespace kestrin::mach {

// (activation, bucket) pairs of one output row.
using RowBuckets = std::vector<std::pair<float, uint32_t>>;

// Every entry of an output row, or its k highest (ties to the larger bucket).
RowBuckets rowBuckets(const VornVector& scores, std::optional<uint32_t> k);

}  // namespace kestrin::mach
