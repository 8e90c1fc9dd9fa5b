#pragma once

#include <cstdint>
#include <vector>

namespace kestrin::vorn {

// Flat results of a top-k query: entry i pairs indices[i] with values[i].
struct IndexValueArrays {
  std::vector<uint32_t> indices;
  std::vector<float> values;
};

}  // namespace kestrin::vorn
